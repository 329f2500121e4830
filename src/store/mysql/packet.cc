#include "store/mysql/packet.h"

#include "store/mysql/bytes.h"

namespace dbupdate::store::mysql {

PacketHeader decode_packet_header(const unsigned char (&header)[kPacketHeaderSize]) {
  return PacketHeader{
      static_cast<std::uint32_t>(header[0] | (header[1] << 8) | (header[2] << 16)),
      header[3],
  };
}

std::size_t packet_count(std::size_t payload_size) { return payload_size / kMaxPacketPayload + 1; }

void append_packets(std::string& out, std::string_view payload, std::uint8_t& sequence_id) {
  out.reserve(out.size() + payload.size() + kPacketHeaderSize * packet_count(payload.size()));
  while (true) {
    const std::size_t piece = payload.size() < kMaxPacketPayload ? payload.size() : kMaxPacketPayload;
    append_int(out, piece, 3);
    out.push_back(static_cast<char>(sequence_id++));
    out.append(payload.substr(0, piece));
    payload.remove_prefix(piece);
    if (piece < kMaxPacketPayload) return;
  }
}

}  // namespace dbupdate::store::mysql
