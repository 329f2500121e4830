// SPDX-License-Identifier: Apache-2.0
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace dbupdate::base {
namespace {

TEST(AsciiCase, OnlyLettersAToZFold) {
  EXPECT_EQ(ascii_lowercase("HTTPS://Feed.Example:443"), "https://feed.example:443");
  // Bytes beside the letter ranges and UTF-8 stay as they are.
  EXPECT_EQ(ascii_lowercase("@[`{\xC3\x89\xC4\xB0"), "@[`{\xC3\x89\xC4\xB0");
  EXPECT_TRUE(ascii_equal_ignoring_case("Content-Encoding", "content-ENCODING"));
  EXPECT_FALSE(ascii_equal_ignoring_case("Location", "Locatio"));
  EXPECT_FALSE(ascii_equal_ignoring_case("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  EXPECT_FALSE(ascii_equal_ignoring_case("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace dbupdate::base
