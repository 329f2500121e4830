// SPDX-License-Identifier: Apache-2.0
#include "console/elapsed.h"

#include <gtest/gtest.h>

namespace dbupdate::console {
namespace {

// Fixes the text form of a nanosecond count: below one second a single unit with a decimal
// fraction, from one second on hours, minutes and seconds. Trailing zeros of the fraction are
// dropped.
constexpr std::int64_t kSecond = 1'000'000'000;

struct Case {
  std::int64_t nanoseconds;
  const char* text;
};

// 1,500 ns is 1.5 microseconds. INT64_MIN has no positive counterpart in int64, so its last digit,
// 8 against 7 for INT64_MAX, shows that the sign is handled without overflow.
TEST(ElapsedText, FollowsTheUnitTable) {
  const Case cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {250'000, "250\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {2'345'678, "2.345678ms"},
      {999'999'999, "999.999999ms"},
      {kSecond, "1s"},
      {kSecond + kSecond / 2, "1.5s"},
      {59 * kSecond + 999'999'999, "59.999999999s"},
      {60 * kSecond, "1m0s"},
      {61 * kSecond, "1m1s"},
      {90 * kSecond + kSecond / 2, "1m30.5s"},
      {3600 * kSecond, "1h0m0s"},
      {3661 * kSecond + 1'000'000, "1h1m1.001s"},
      {(2 * 3600 + 3 * 60 + 4) * kSecond, "2h3m4s"},
      {-(kSecond + kSecond / 2), "-1.5s"},
      {-1, "-1ns"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsed_text(c.nanoseconds), c.text) << c.nanoseconds;
  EXPECT_EQ(elapsed_text(INT64_MIN).size(), 25u);
}

// The micro sign is C2 B5 in UTF-8, the similar-looking Greek letter CE BC.
TEST(ElapsedText, UsesTheMicroSignNotTheGreekMu) { EXPECT_EQ(elapsed_text(1'000), "1\xc2\xb5s"); }

}  // namespace
}  // namespace dbupdate::console
