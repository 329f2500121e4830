// SPDX-License-Identifier: Apache-2.0
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace dbupdate::base {
namespace {

// Checks the decimal and duration writers at the ends of their integer ranges, where a sign flip
// or a narrowing would show. Both append to a string the caller owns, so one string can collect
// several numbers.
TEST(NumberText, DecimalCoversTheWholeRange) {
  std::string out;
  append_decimal(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  append_decimal(out, std::int64_t{0});
  out.push_back(' ');
  append_decimal(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
  // 2^63 does not fit in int64, so the magnitude has to be unsigned.
  EXPECT_EQ(magnitude(std::numeric_limits<std::int64_t>::min()), std::uint64_t{1} << 63);
  EXPECT_EQ(magnitude(-5), 5u);
}

// Hours never roll over into days: 90061 = 25 * 3600 + 60 + 1 gives 25h1m1s. The fraction goes in
// just before the final s.
TEST(NumberText, HoursMinutesSecondsLeaveOutLeadingZeroUnits) {
  struct Case {
    std::uint64_t seconds;
    const char* fraction;
    const char* text;
  } cases[] = {
      {0, "", "0s"},
      {59, ".5", "59.5s"},
      {60, "", "1m0s"},
      {3599, "", "59m59s"},
      {3600, ".001", "1h0m0.001s"},
      {90061, "", "25h1m1s"},
      {std::numeric_limits<std::uint64_t>::max(), "", "5124095576030431h0m15s"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_hours_minutes_seconds(out, c.seconds, c.fraction);
    EXPECT_EQ(out, c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace dbupdate::base
