// SPDX-License-Identifier: Apache-2.0
#include "console/print.h"

#include <gtest/gtest.h>

namespace dbupdate::console {
namespace {

// Covers the two ways console text is built, operands joined into a line and a number put into a
// format, plus the clear-screen sequence.
TEST(LineText, JoinsOperandsWithOneSpaceEvenAfterATrailingSpace) {
  // The operand's own trailing space and the joining space both stay, hence two spaces before 200.
  EXPECT_EQ(line_text({"Status code dbsize endpoint: ", std::int64_t{200}}), "Status code dbsize endpoint:  200\n");
  EXPECT_EQ(line_text({"a", "b"}), "a b\n");
  EXPECT_EQ(line_text({"Script started at 05-03-2023 19:08:09"}), "Script started at 05-03-2023 19:08:09\n");
  EXPECT_EQ(line_text({"Time until completion: ", Duration{1'500'000'000}}), "Time until completion:  1.5s\n");
  EXPECT_EQ(line_text({"n", std::int64_t{-42}}), "n -42\n");
}

TEST(FormattedText, ReplacesThePlaceholderWithTheExactValue) {
  // There is no 128-bit integer literal, so the largest value is made by flipping all bits of
  // zero.
  constexpr Uint128 kUint128Max = ~Uint128{0};
  const struct {
    FormattedInteger value;
    const char* digits;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {1234567, "1234567"},
      {INT64_MIN, "-9223372036854775808"},
      {INT64_MAX, "9223372036854775807"},
      {UINT64_MAX, "18446744073709551615"},  // a count the server sent as unsigned
      {Uint128{UINT64_MAX} + 1, "18446744073709551616"},
      {Uint128{UINT64_MAX} * 3, "55340232221128654845"},
      {Uint128{10'000'000'000'000'000'000u} * 10'000'000'000'000'000'000u, "100000000000000000000000000000000000000"},
      {kUint128Max, "340282366920938463463374607431768211455"},
  };
  // The same %d serves every width and sign. 10^19 * 10^19 = 10^38 shows whether zeros inside a
  // long number are lost.
  for (const auto& c : cases) {
    EXPECT_EQ(formatted_text("Total number of rows affected: %d\n", c.value),
              std::string("Total number of rows affected: ") + c.digits + "\n");
  }
}

TEST(ClearScreen, IsEscapeBracketTwoJ) { EXPECT_EQ(kClearScreen, std::string_view("\x1b\x5b\x32\x4a", 4)); }

}  // namespace
}  // namespace dbupdate::console
