#include "feed/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "gzip_fixture.h"

namespace dbupdate::feed {
namespace {

std::expected<std::string, std::string> decode_in_pieces(const std::string& encoded, std::size_t piece) {
  GzipDecoder decoder;
  Body body;
  for (std::size_t i = 0; i < encoded.size(); i += piece) {
    if (auto ok = decoder.decode(std::string_view(encoded).substr(i, piece), body); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = decoder.finish(); !ok) return std::unexpected(ok.error());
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
  };
  for (const Case& c : cases) {
    auto decoded = decode_in_pieces(c.input, 3);
    ASSERT_FALSE(decoded) << c.cause;
    EXPECT_EQ(decoded.error(), c.cause);
  }
  EXPECT_EQ(decode_in_pieces("", 1).value(), "");
}

}  // namespace
}  // namespace dbupdate::feed
