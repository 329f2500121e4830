// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/packet.h"

#include <algorithm>
#include <cstring>

#include "store/mysql/bytes.h"

namespace dbupdate::store::mysql {

// Splits and joins protocol payloads without doing any I/O. A caller reads into input_space(),
// reports the size with input_added(), then calls next_payload() until it yields nothing; only
// then is there sure to be room for another read. A payload half received stays in the members
// between calls, so the next call resumes where the bytes ran out. Reading and sending advance the
// same sequence_, which start_command() resets.
PacketHeader decode_packet_header(const unsigned char (&header)[kPacketHeaderSize]) {
  // The length is little-endian: 05 01 00 gives 5 + 256 = 261.
  return PacketHeader{
      static_cast<std::uint32_t>(header[0] | (header[1] << 8) | (header[2] << 16)),
      header[3],
  };
}

// 0 bytes make 1 packet, 16777214 make 1, and 16777215 make 2, the second one empty.
std::size_t packet_count(std::size_t payload_size) { return payload_size / kMaxPacketPayload + 1; }

void append_packets(std::string& out, std::string_view payload, std::uint8_t& sequence_id) {
  out.reserve(out.size() + payload.size() + kPacketHeaderSize * packet_count(payload.size()));
  while (true) {
    const std::size_t piece = payload.size() < kMaxPacketPayload ? payload.size() : kMaxPacketPayload;
    append_int(out, piece, 3);
    out.push_back(static_cast<char>(sequence_id++));
    out.append(payload.substr(0, piece));
    payload.remove_prefix(piece);
    // A full-length piece goes round again even with nothing left, which writes the empty closing
    // packet.
    if (piece < kMaxPacketPayload) return;
  }
}

namespace {

// One read of the stream: big enough that a reply costs one system call.
constexpr std::size_t kInputSize = 64 * 1024;

}  // namespace

Framing::Framing() : input_(std::make_unique_for_overwrite<char[]>(kInputSize)) {}

std::span<char> Framing::input_space() {
  if (input_pos_ == input_end_) {
    input_pos_ = input_end_ = 0;
  } else if (input_pos_ > 0) {
    // Only the start of a header can be left over (fewer than four bytes).
    std::memmove(input_.get(), input_.get() + input_pos_, input_end_ - input_pos_);
    input_end_ -= input_pos_;
    input_pos_ = 0;
  }
  return {input_.get() + input_end_, kInputSize - input_end_};
}

void Framing::input_added(std::size_t count) { input_end_ += count; }

bool Framing::inside_packet() const { return in_piece_ || has_unread_input(); }

void Framing::start_command() {
  sequence_ = 0;
  packets_ = 0;
}

std::expected<std::optional<std::string>, ClientError> Framing::next_payload(Keep keep) {
  const auto take_payload = [this] {
    std::string out = std::move(payload_);
    payload_.clear();
    joined_ = 0;
    first_piece_ = true;
    return std::optional<std::string>(std::move(out));
  };
  const auto fail = [this](ErrorKind kind) {
    payload_.clear();
    joined_ = remaining_ = 0;
    in_piece_ = false;
    first_piece_ = true;
    return std::unexpected(client_error(kind));
  };
  while (true) {
    if (!in_piece_) {
      if (input_end_ - input_pos_ < kPacketHeaderSize) return std::nullopt;
      unsigned char header[kPacketHeaderSize];
      std::memcpy(header, input_.get() + input_pos_, kPacketHeaderSize);
      input_pos_ += kPacketHeaderSize;
      const PacketHeader head = decode_packet_header(header);
      if (head.sequence_id != sequence_) {
        // The numbers are compared plainly, without regard to wrapping: 0 arriving where 255 is
        // expected counts as earlier.
        return fail(head.sequence_id > sequence_ ? ErrorKind::out_of_sync_later : ErrorKind::out_of_sync_earlier);
      }
      ++sequence_;
      if (++packets_ > kMaxReplyPackets) return fail(ErrorKind::reply_too_long);
      if (head.payload_length == 0) {
        if (first_piece_) return fail(ErrorKind::malformed_packet);
        return take_payload();  // the empty packet after a full-length one
      }
      joined_ += head.payload_length;
      // The first piece alone cannot trip this, being at least one byte short of 16 MiB; the
      // refusal comes at a later header, before that piece's bytes are stored.
      if (keep == Keep::whole && joined_ > kMaxKeptPayload) return fail(ErrorKind::packet_too_large);
      piece_length_ = head.payload_length;
      remaining_ = head.payload_length;
      in_piece_ = true;
    }
    const std::size_t available = std::min(remaining_, input_end_ - input_pos_);
    const std::size_t room = kMaxKeptPayload - std::min(kMaxKeptPayload, payload_.size());
    // Once the bound is reached room is 0 and nothing more is stored, yet input_pos_ and
    // remaining_ still move, so the framing stays in step.
    payload_.append(input_.get() + input_pos_, std::min(available, room));
    input_pos_ += available;
    remaining_ -= available;
    if (remaining_ > 0) return std::nullopt;
    in_piece_ = false;
    first_piece_ = false;
    if (piece_length_ < kMaxPacketPayload) return take_payload();
  }
}

void Framing::append_packets(std::string& out, std::string_view payload) {
  mysql::append_packets(out, payload, sequence_);
}

}  // namespace dbupdate::store::mysql
