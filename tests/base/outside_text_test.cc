// SPDX-License-Identifier: Apache-2.0
#include "base/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace dbupdate::base {
namespace {

// Pins down how text from outside is made printable: control bytes and invalid UTF-8 become
// visible escapes, other characters pass unchanged, and long input is cut with a count of what was
// left out.
struct Case {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a nul byte.
  std::string input;
  std::string shown;
};

TEST(EscapeOutsideText, ControlBytesAreEscapedAndTextPasses) {
  const Case cases[] = {
      {"plain", "Access denied for user 'a'@'b'", "Access denied for user 'a'@'b'"},
      {"quotes and backslash stay", "entry 'a\\b\"c'", "entry 'a\\b\"c'"},
      {"utf8 passes", "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x90\x9F", "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x90\x9F"},
      {"osc 52 clipboard", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\a"},
      {"named C0 escapes", "a\nb\rc\td\ve\ff\bg", "a\\nb\\rc\\td\\ve\\ff\\bg"},
      {"nul and del", std::string("x\0y\x7f", 4), "x\\x00y\\x7f"},
      {"C1 csi as utf8",
       "\xC2\x9B"
       "31m",
       "\\u009b31m"},
      {"lone C1 byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"overlong escape", "\xC0\x9B", "\\xc0\\x9b"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"truncated sequence", "ab\xE2\x82", "ab\\xe2\\x82"},
      {"no-break space passes", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_outside_text(c.input), c.shown) << c.name;
}

TEST(EscapeOutsideText, LongTextIsCutWithAMark) {
  EXPECT_EQ(escape_outside_text(std::string(10, 'a'), 4), "aaaa... [6 more bytes]");
  EXPECT_EQ(escape_outside_text(std::string(4, 'a'), 4), "aaaa");
  // A character that would straddle the limit goes with the cut part.
  EXPECT_EQ(escape_outside_text("abc\xC3\xA9", 4), "abc... [2 more bytes]");
  const std::string huge(5'000'000, 'x');
  // The mark with a seven-digit count takes 24 bytes, so 32 leaves room.
  EXPECT_LT(escape_outside_text(huge).size(), kOutsideTextLimit + 32);
}

}  // namespace
}  // namespace dbupdate::base
