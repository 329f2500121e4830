// SPDX-License-Identifier: Apache-2.0
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dbupdate::base {
namespace {

// Tests the UTF-8 decoder at the edges of each sequence length and against malformed input, then
// sends every scalar value through the encoder and back.
struct Case {
  const char* name;
  std::string bytes;
  // Bytes taken from the front of the input; 0 means that no valid character starts there.
  std::size_t length;
  char32_t code_point;
};

TEST(DecodeUtf8, TakesOneValidCharacterOrNothing) {
  // An overlong form is refused even though its bits give a value: C1 BF would be 0x7F, which fits
  // in one byte.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "a\x80", 1, 'a'},
      {"nul", std::string(1, '\0'), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"replacement character", "\xEF\xBF\xBD", 3, 0xFFFD},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first character", "\xC3\xA9\xC3\xA9", 2, 0xE9},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"ascii where a continuation belongs",
       "\xE2"
       "a\x82",
       0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decode_utf8(c.bytes);
    EXPECT_EQ(got.length, c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(got.code_point, c.code_point) << c.name;
    }
  }
}

TEST(AppendUtf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and the decoder refuses their encoded form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string out;
    append_utf8(out, c);
    const Utf8Char back = decode_utf8(out);
    // Comparing with the whole output shows that exactly one character was written. ASSERT stops
    // at the first failure instead of reporting up to 1,112,064 of them.
    ASSERT_EQ(back.length, out.size()) << static_cast<unsigned>(c);
    ASSERT_EQ(back.code_point, c);
  }
}

}  // namespace
}  // namespace dbupdate::base
