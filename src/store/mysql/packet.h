// SPDX-License-Identifier: Apache-2.0
#pragma once

// Packet framing. Every message of the protocol travels as one or more
// packets: int<3> payload length, int<1> sequence id, then the payload.
// A payload of 0xFFFFFF bytes or more is cut into 0xFFFFFF-byte pieces; the
// last piece is shorter, and is empty when the payload is an exact multiple,
// because a full-length packet always announces that another one follows.
// The sequence id starts at 0 for every command and goes up by one with
// every packet in either direction, wrapping from 255 to 0.
// Reference: "MySQL Packets" and "Sending More Than 16Mb".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/mysql/client_error.h"

namespace dbupdate::store::mysql {

inline constexpr std::size_t kPacketHeaderSize = 4;
inline constexpr std::size_t kMaxPacketPayload = 0xFFFFFF;

struct PacketHeader {
  std::uint32_t payload_length;
  std::uint8_t sequence_id;
};

// The header of a packet from its first four bytes.
PacketHeader decode_packet_header(const unsigned char (&header)[kPacketHeaderSize]);

// Appends `payload` to `out` as packets numbered from `sequence_id` on, and
// leaves `sequence_id` at the number of the next packet.
void append_packets(std::string& out, std::string_view payload, std::uint8_t& sequence_id);

// How a payload of `payload_size` bytes travels: its number of packets.
std::size_t packet_count(std::size_t payload_size);

// Bounds on what a server can make the client read. No payload the client
// keeps (greeting, OK, ERR, authentication data, PREPARE_OK) comes near
// 16 MiB; rows and column definitions are read and dropped, so only their
// first bytes are kept. The job's statements are answered in a handful of
// packets; a reply of more packets than this is refused.
inline constexpr std::size_t kMaxKeptPayload = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyPackets = 65536;

// The framing of one connection, free of I/O: the bytes read ahead, the
// payload being joined, the sequence id and the packet count of the current
// command. Bytes go in through input_space()/input_added(); whole payloads
// come out of next_payload(); payloads to send go out through
// append_packets() with the next sequence ids.
class Framing {
 public:
  Framing();

  // Where the next read from the stream goes (never empty), and how many
  // bytes it brought.
  std::span<char> input_space();
  void input_added(std::size_t count);

  // Bytes that arrived and were not yet asked for.
  bool has_unread_input() const { return input_pos_ < input_end_; }
  // Part of a packet has arrived: the stream ending now cuts a packet.
  bool inside_packet() const;

  // A new command: sequence id 0, packet count 0. Input read ahead stays.
  void start_command();

  enum class Keep { whole, prefix };
  // The next payload, joined across 16 MiB pieces, once all of it has
  // arrived; nothing while more bytes are needed. `Keep::whole` refuses a
  // payload above kMaxKeptPayload (packet_too_large); `Keep::prefix` keeps
  // its first kMaxKeptPayload bytes and drops the rest. Also fails with
  // out_of_sync_earlier / out_of_sync_later for a wrong sequence id,
  // malformed_packet for an empty first piece, and reply_too_long past
  // kMaxReplyPackets packets since the command started.
  std::expected<std::optional<std::string>, ClientError> next_payload(Keep keep);

  // Appends `payload` as packets numbered from the current sequence id.
  void append_packets(std::string& out, std::string_view payload);

 private:
  std::unique_ptr<char[]> input_;
  std::size_t input_pos_ = 0;
  std::size_t input_end_ = 0;

  std::uint8_t sequence_ = 0;
  std::size_t packets_ = 0;  // read since the command started
  // The payload being joined.
  std::string payload_;
  std::size_t joined_ = 0;     // payload bytes announced so far
  std::size_t remaining_ = 0;  // of the current piece
  std::uint32_t piece_length_ = 0;
  bool in_piece_ = false;
  bool first_piece_ = true;
};

}  // namespace dbupdate::store::mysql
