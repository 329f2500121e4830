// SPDX-License-Identifier: Apache-2.0
// Packet framing: header layout, sequence ids, and the split of payloads of
// 16 MiB and more.

#include "store/mysql/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dbupdate::store::mysql {
namespace {

// Checks the cutting of payloads into packets and the joining of packets back into payloads. For
// writing, append_packets is compared with frames built by the helper below, which puts the length
// in three bytes, low byte first, and then the sequence id. For reading, read_all drives a Framing
// over a string in memory, so a case decides how many bytes arrive at a time and where they stop.
// The cases gather around the largest packet length, where one payload starts to need several
// packets.
std::string header(std::size_t length, std::uint8_t seq) {
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(seq)};
}

TEST(PacketFraming, SmallPayloadIsOnePacketWithItsLengthAndSequenceId) {
  std::string out;
  std::uint8_t seq = 0;
  append_packets(out, "\x0e", seq);
  // The explicit size is needed: the literal holds NUL bytes, and without it the string would end
  // at the first one.
  EXPECT_EQ(out, std::string("\x01\x00\x00\x00\x0e", 5));
  EXPECT_EQ(seq, 1);

  // Only the output is cleared. The sequence id carries over, so the empty payload, which still
  // makes one packet of four header bytes, gets id 1.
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
  // The id is one byte: "a" goes out as 255, the increment wraps to 0 for "b", and 1 is left for a
  // next packet.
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
    // As 7 is odd, 256 bytes in a row all differ, so a byte lost or doubled where two pieces meet
    // breaks the comparison of the joined text.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string out;
    std::uint8_t seq = 3;
    append_packets(out, payload, seq);
    EXPECT_EQ(packet_count(c.size), c.pieces.size());
    // The id moves once per packet, empty ones included: 2 * kMaxPacketPayload makes three pieces,
    // so 3 becomes 6.
    EXPECT_EQ(seq, 3 + c.pieces.size());
    // Walk the frames back and join them.
    std::size_t at = 0;
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Keeps the header bytes read below inside the output when a packet is missing.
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
    // Compared as a bool, so that a mismatch does not print two strings of 16 MiB.
    EXPECT_TRUE(joined == payload);
  }
}

TEST(PacketFraming, HeaderDecodesLittleEndianLength) {
  const unsigned char head[kPacketHeaderSize] = {0xff, 0xff, 0xff, 0x07};
  EXPECT_EQ(decode_packet_header(head).payload_length, 0xFFFFFFu);
  EXPECT_EQ(decode_packet_header(head).sequence_id, 7);
  // Three equal bytes read the same in either order; these do not: 0x13 + (0x01 << 8) = 0x113.
  const unsigned char small[kPacketHeaderSize] = {0x13, 0x01, 0x00, 0x00};
  EXPECT_EQ(decode_packet_header(small).payload_length, 0x113u);
}

// Everything `bytes` yields when it arrives `chunk` bytes at a time: the
// payloads in order, then "need more" or the failure's text.
std::vector<std::string> read_all(std::string_view bytes, std::size_t chunk, Framing::Keep keep) {
  Framing framing;
  std::vector<std::string> out;
  while (true) {
    // Asked until it has nothing more to give, and only then fed: one read can hold several
    // packets. An error ends the run, a value is a payload, and an empty optional means that more
    // bytes are needed.
    auto next = framing.next_payload(keep);
    if (!next) {
      out.push_back("failed: " + next.error().text);
      return out;
    }
    if (*next) {
      out.push_back(std::move(**next));
      continue;
    }
    if (bytes.empty()) {
      out.push_back(framing.inside_packet() ? "cut inside a packet" : "need more");
      return out;
    }
    const auto space = framing.input_space();
    // The free space can be smaller than the chunk, so a read may be cut short; input_added then
    // reports the bytes really copied.
    const std::size_t count = std::min({chunk, space.size(), bytes.size()});
    bytes.copy(space.data(), count);
    bytes.remove_prefix(count);
    framing.input_added(count);
  }
}

TEST(PacketReading, PayloadsComeOutWholeHoweverTheBytesArrive) {
  // 300 packets of one reply: the sequence id wraps from 255 to 0.
  std::string wrapping;
  std::vector<std::string> wrapping_payloads;
  for (int i = 0; i < 300; ++i) {
    wrapping_payloads.push_back("p" + std::to_string(i));
    wrapping += header(wrapping_payloads.back().size(), static_cast<std::uint8_t>(i)) + wrapping_payloads.back();
  }
  wrapping_payloads.push_back("need more");
  const std::string full(kMaxPacketPayload, 'f');
  struct Case {
    std::string name;
    std::string bytes;
    Framing::Keep keep;
    std::vector<std::string> expected;
  };
  // A full piece is 16777215 bytes. One more byte makes 16777216, which is still accepted; two
  // more are one too many, so Keep::whole fails and Keep::prefix returns the payload without its
  // last byte.
  const Case cases[] = {
      {"two packets", header(2, 0) + "ab" + header(1, 1) + "c", Framing::Keep::whole, {"ab", "c", "need more"}},
      {"sequence ids wrap", wrapping, Framing::Keep::whole, wrapping_payloads},
      {"a full piece and its empty end",
       header(kMaxPacketPayload, 0) + full + header(0, 1),
       Framing::Keep::whole,
       {full, "need more"}},
      // 16 MiB exactly: the most a kept payload may hold.
      {"a full piece and a one-byte one",
       header(kMaxPacketPayload, 0) + full + header(1, 1) + "x",
       Framing::Keep::whole,
       {full + "x", "need more"}},
      {"beyond the kept size, whole",
       header(kMaxPacketPayload, 0) + full + header(2, 1) + "xy",
       Framing::Keep::whole,
       {"failed: the server sent a packet of more than 16777216 bytes"}},
      {"beyond the kept size, prefix",
       header(kMaxPacketPayload, 0) + full + header(2, 1) + "xy",
       Framing::Keep::prefix,
       {full + "x", "need more"}},
      {"later sequence id",
       header(1, 2) + "a",
       Framing::Keep::whole,
       {"failed: commands out of sync. Did you run multiple statements at once?"}},
      {"empty packet", header(0, 0), Framing::Keep::whole, {"failed: malformed packet"}},
      {"cut inside the header", header(5, 0).substr(0, 2), Framing::Keep::whole, {"cut inside a packet"}},
      {"cut inside the payload", header(5, 0) + "ab", Framing::Keep::whole, {"cut inside a packet"}},
  };
  for (const Case& c : cases) {
    // Reads of 3 bytes cut the four-byte headers, while 1 MiB takes the short cases in one read.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      if (chunk == 1 && c.bytes.size() > 100000) continue;  // a byte at a time through 16 MiB is slow
      SCOPED_TRACE(c.name + ", " + std::to_string(chunk) + "-byte reads");
      EXPECT_EQ(read_all(c.bytes, chunk, c.keep), c.expected);
    }
  }
}

}  // namespace
}  // namespace dbupdate::store::mysql
