// SPDX-License-Identifier: Apache-2.0
#include "console/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dbupdate::console {
namespace {

TEST(RunTimestamp, IsDayFirstWithEveryFieldZeroPadded) {
  EXPECT_EQ(run_timestamp(CalendarTime{2023, 3, 5, 19, 8, 9}), "05-03-2023 19:08:09");
  EXPECT_EQ(run_timestamp(CalendarTime{2024, 1, 1, 0, 15, 0}), "01-01-2024 00:15:00");
  EXPECT_EQ(run_timestamp(CalendarTime{999, 12, 31, 23, 59, 59}), "31-12-0999 23:59:59");
  EXPECT_EQ(run_timestamp(CalendarTime{2023, 3, 5, 19, 8, 9}).size(), 19u);
}

TEST(DatedStamp, IsYearFirstWithSlashes) {
  EXPECT_EQ(dated_stamp(CalendarTime{2023, 3, 5, 19, 8, 9}), "2023/03/05 19:08:09");
  EXPECT_EQ(dated_stamp(CalendarTime{2024, 1, 1, 0, 15, 0}), "2024/01/01 00:15:00");
}

// The zone is resolved once per process, so this test binary runs in UTC
// (set before the first use); other zones are covered end to end.
class UtcClock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TZ", "", 1); }
};

TEST_F(UtcClock, EmptyTzMeansUtc) {
  ClockReading reading{1'704'068'100, 0};  // 2024-01-01 00:15:00 UTC
  EXPECT_EQ(run_timestamp(reading), "01-01-2024 00:15:00");
  EXPECT_EQ(dated_stamp(local_calendar(0)), "1970/01/01 00:00:00");
}

TEST(Elapsed, ComesFromTheMonotonicReadingsOnly) {
  ClockReading start{1'000, 5'000};
  ClockReading end{-50, 7'500};  // the wall clock was set back meanwhile
  EXPECT_EQ(elapsed_between(start, end), 2'500);
}

}  // namespace
}  // namespace dbupdate::console
