// SPDX-License-Identifier: Apache-2.0
#include "console/fatal.h"

#include <gtest/gtest.h>

namespace dbupdate::console {
namespace {

// Checks the dated line for a fatal error, which ends in exactly one line feed, and the stop that
// writes it to standard error and exits with status 1.
TEST(FatalLine, AddsALineFeedOnlyWhenMissing) {
  const CalendarTime at{2023, 3, 5, 19, 8, 9};
  EXPECT_EQ(fatal_line(at, "Error loading .env file"), "2023/03/05 19:08:09 Error loading .env file\n");
  EXPECT_EQ(fatal_line(at, "ends with a feed\n"), "2023/03/05 19:08:09 ends with a feed\n");
  EXPECT_EQ(fatal_line(at, ""), "2023/03/05 19:08:09 \n");
  EXPECT_EQ(fatal_line(at, "two\nlines"), "2023/03/05 19:08:09 two\nlines\n");
  EXPECT_EQ(fatal_line({999, 12, 31, 23, 59, 59}, "x"), "0999/12/31 23:59:59 x\n");
  // Four digits are the least for a year, not the most.
  EXPECT_EQ(fatal_line({12345, 1, 1, 0, 0, 0}, "x"), "12345/01/01 00:00:00 x\n");
}

TEST(FatalStop, WritesTheLineToStandardErrorAndExitsWithOne) {
  // fatal_stop() ends its process, so the macro runs it in a child.
  EXPECT_EXIT(fatal_stop("boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

}  // namespace
}  // namespace dbupdate::console
