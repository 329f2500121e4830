// Packet framing: header layout, sequence ids, and the split of payloads of
// 16 MiB and more.

#include "store/mysql/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace dbupdate::store::mysql {
namespace {

std::string header(std::size_t length, std::uint8_t seq) {
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(seq)};
}

TEST(PacketFraming, SmallPayloadIsOnePacketWithItsLengthAndSequenceId) {
  std::string out;
  std::uint8_t seq = 0;
  append_packets(out, "\x0e", seq);
  EXPECT_EQ(out, std::string("\x01\x00\x00\x00\x0e", 5));
  EXPECT_EQ(seq, 1);

  out.clear();
  append_packets(out, "", seq);
  EXPECT_EQ(out, std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(seq, 2);
}

TEST(PacketFraming, SequenceIdWrapsFrom255To0) {
  std::string out;
  std::uint8_t seq = 255;
  append_packets(out, "a", seq);
  append_packets(out, "b", seq);
  EXPECT_EQ(out, header(1, 255) + "a" + header(1, 0) + "b");
  EXPECT_EQ(seq, 1);
}

TEST(PacketFraming, LargePayloadsAreSplitAtTheMaximumLength) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {kMaxPacketPayload - 1, {kMaxPacketPayload - 1}},
      // A full-length packet always announces another: an exact multiple ends with an empty one.
      {kMaxPacketPayload, {kMaxPacketPayload, 0}},
      {kMaxPacketPayload + 1, {kMaxPacketPayload, 1}},
      {2 * kMaxPacketPayload, {kMaxPacketPayload, kMaxPacketPayload, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string out;
    std::uint8_t seq = 3;
    append_packets(out, payload, seq);
    EXPECT_EQ(packet_count(c.size), c.pieces.size());
    EXPECT_EQ(seq, 3 + c.pieces.size());
    // Walk the frames back and join them.
    std::size_t at = 0;
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      ASSERT_LE(at + kPacketHeaderSize, out.size());
      unsigned char head[kPacketHeaderSize];
      for (std::size_t k = 0; k < kPacketHeaderSize; ++k) head[k] = static_cast<unsigned char>(out[at + k]);
      const PacketHeader h = decode_packet_header(head);
      EXPECT_EQ(h.payload_length, c.pieces[i]);
      EXPECT_EQ(h.sequence_id, 3 + i);
      joined.append(out, at + kPacketHeaderSize, h.payload_length);
      at += kPacketHeaderSize + h.payload_length;
    }
    EXPECT_EQ(at, out.size());
    EXPECT_TRUE(joined == payload);
  }
}

TEST(PacketFraming, HeaderDecodesLittleEndianLength) {
  const unsigned char head[kPacketHeaderSize] = {0xff, 0xff, 0xff, 0x07};
  EXPECT_EQ(decode_packet_header(head).payload_length, 0xFFFFFFu);
  EXPECT_EQ(decode_packet_header(head).sequence_id, 7);
  const unsigned char small[kPacketHeaderSize] = {0x13, 0x01, 0x00, 0x00};
  EXPECT_EQ(decode_packet_header(small).payload_length, 0x113u);
}

}  // namespace
}  // namespace dbupdate::store::mysql
