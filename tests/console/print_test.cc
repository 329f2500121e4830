#include "console/print.h"

#include <gtest/gtest.h>

namespace dbupdate::console {
namespace {

TEST(LineText, JoinsOperandsWithOneSpaceEvenAfterATrailingSpace) {
  EXPECT_EQ(line_text({"Status code dbsize endpoint: ", std::int64_t{200}}),
            "Status code dbsize endpoint:  200\n");
  EXPECT_EQ(line_text({"a", "b"}), "a b\n");
  EXPECT_EQ(line_text({"Script started at 05-03-2023 19:08:09"}), "Script started at 05-03-2023 19:08:09\n");
  EXPECT_EQ(line_text({"Time until completion: ", Duration{1'500'000'000}}), "Time until completion:  1.5s\n");
  EXPECT_EQ(line_text({"n", std::int64_t{-42}}), "n -42\n");
}

TEST(FormattedText, ReplacesThePlaceholderWithTheSignedValue) {
  EXPECT_EQ(formatted_text("Deletion: Number of rows affected: %d\n", 0), "Deletion: Number of rows affected: 0\n");
  EXPECT_EQ(formatted_text("Insert: Number of rows affected: %d\n", -3), "Insert: Number of rows affected: -3\n");
  EXPECT_EQ(formatted_text("%d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(formatted_text("%d", 1234567), "1234567");
}

TEST(ClearScreen, IsEscapeBracketTwoJ) { EXPECT_EQ(kClearScreen, std::string_view("\x1b\x5b\x32\x4a", 4)); }

}  // namespace
}  // namespace dbupdate::console
