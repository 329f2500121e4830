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
#include <string>
#include <string_view>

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

}  // namespace dbupdate::store::mysql
