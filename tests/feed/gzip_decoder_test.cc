// SPDX-License-Identifier: Apache-2.0
#include "feed/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "gzip_fixture.h"

namespace dbupdate::feed {
namespace {

std::expected<std::string, std::string> decode_in_pieces(const std::string& encoded, std::size_t piece,
                                                         std::size_t limit = Body::kDefaultLimit) {
  GzipDecoder decoder;
  Body body = Body::limited_to(limit);
  for (std::size_t i = 0; i < encoded.size(); i += piece) {
    if (auto ok = decoder.decode(std::string_view(encoded).substr(i, piece), body); !ok)
      return std::unexpected(ok.error().text);
  }
  if (auto ok = decoder.finish(); !ok) return std::unexpected(ok.error().text);
  return std::string(body.view());
}

TEST(GzipDecoder, DecodesWhateverThePiecesAndAcrossMembers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "domain-" + std::to_string(i * 7919 % 10007) + ".example,";
  const std::string encoded = gzipped(text) + gzipped("tail");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, encoded.size()}) {
    auto decoded = decode_in_pieces(encoded, piece);
    ASSERT_TRUE(decoded) << piece << ": " << decoded.error();
    EXPECT_EQ(*decoded, text + "tail") << piece;
  }
}

TEST(GzipDecoder, DamagedOrShortDataFails) {
  const std::string encoded = gzipped("[\"a.example\"]");
  struct Case {
    std::string input;
    const char* cause;
  } cases[] = {
      {"[\"plain\"]", "gzip: invalid header"},
      {encoded + "trailing", "gzip: invalid header"},
      {encoded.substr(0, 5), "unexpected EOF"},
      {encoded.substr(0, encoded.size() - 1), "unexpected EOF"},
      {encoded.substr(0, encoded.size() - 4) + "\xff\xff\xff\xff", "gzip: invalid checksum"},
      {encoded.substr(0, encoded.size() - 8) + "\0\0\0\0" + encoded.substr(encoded.size() - 4),
       "gzip: invalid checksum"},
      // A complete header, then a deflate block of the reserved type 3.
      {encoded.substr(0, 10) + "\x07" + std::string(20, '\0'), "gzip: invalid data"},
      {gzipped("") + std::string("\x1f\x8b\x09\0", 4), "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_in_pieces(c.input, 3);
    ASSERT_FALSE(decoded) << c.cause;
    EXPECT_EQ(decoded.error(), c.cause);
  }
  EXPECT_EQ(decode_in_pieces("", 1).value(), "");
}

// Members of zeros that together unpack to far more than the body may hold:
// the decoding stops at the limit, with the limit in the text.
TEST(GzipDecoder, StopsAtTheLimitOfTheBody) {
  const std::string member = gzipped(std::string(100'000, '0'));
  std::string bomb;
  for (int i = 0; i < 50; ++i) bomb += member;
  struct Case {
    std::size_t limit;
    const char* cause;
  } cases[] = {
      {250'000, "response body exceeds the 250000 bytes limit"},
      {std::size_t{3} << 20, "response body exceeds the 3 MiB limit"},
  };
  for (const Case& c : cases) {
    GzipDecoder decoder;
    Body body = Body::limited_to(c.limit);
    auto decoded = decoder.decode(bomb, body);
    ASSERT_FALSE(decoded) << c.limit;
    EXPECT_EQ(decoded.error().text, c.cause);
    EXPECT_LE(body.size(), c.limit);
    EXPECT_EQ(decoder.decode(member, body).error().text, "gzip: invalid data");
  }
  // Exactly the limit is still a body.
  EXPECT_EQ(decode_in_pieces(bomb, 4096, 50 * 100'000).value().size(), 50u * 100'000);
}

TEST(Body, GrowsToItsLimitAndNoFurther) {
  Body body = Body::limited_to(1000);
  ASSERT_TRUE(body.append(std::string(600, 'a')));
  EXPECT_EQ(body.append(std::string(401, 'b')).error().text, "response body exceeds the 1000 bytes limit");
  EXPECT_EQ(body.view(), std::string(600, 'a'));
  ASSERT_TRUE(body.append(std::string(400, 'c')));
  EXPECT_EQ(body.size(), 1000u);
  EXPECT_FALSE(body.append("d"));
  EXPECT_EQ(Body().limit(), std::size_t{1} << 30);
}

}  // namespace
}  // namespace dbupdate::feed
