// SPDX-License-Identifier: Apache-2.0
#include "console/progress_speed.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dbupdate::console {
namespace {

constexpr std::int64_t kMilli = 1'000'000;

// Redraws 200 ms apart, as the refresher makes them, at 50 items a second.
TEST(SpeedSampler, FirstSampleFallsOnRedrawFourThenEveryThird) {
  SpeedSampler sampler;
  const std::int64_t t0 = 1'000 * kMilli;  // any monotonic origin
  double speeds[10];
  for (int redraw = 1; redraw <= 10; ++redraw) {
    const std::int64_t at = t0 + (redraw - 1) * 200 * kMilli;
    const std::int64_t count = (redraw - 1) * 10;
    speeds[redraw - 1] = sampler.at_redraw(at, count, false);
  }
  EXPECT_EQ(speeds[0], 0);
  EXPECT_EQ(speeds[1], 0);
  EXPECT_EQ(speeds[2], 0);
  EXPECT_DOUBLE_EQ(speeds[3], 50);  // 30 items in 600 ms: the first sample is taken as it is
  EXPECT_DOUBLE_EQ(speeds[4], 50);
  EXPECT_DOUBLE_EQ(speeds[5], 50);
  EXPECT_DOUBLE_EQ(speeds[6], 50);  // a steady rate stays put under smoothing
  EXPECT_DOUBLE_EQ(speeds[9], 50);
}

TEST(SpeedSampler, SmoothsLaterSamplesWithAlphaTwoThirtyFirsts) {
  SpeedSampler sampler;
  EXPECT_EQ(sampler.at_redraw(0, 0, false), 0);
  EXPECT_DOUBLE_EQ(sampler.at_redraw(600 * kMilli, 60, false), 100);
  EXPECT_DOUBLE_EQ(sampler.at_redraw(1'099 * kMilli, 500, false), 100);  // under 500 ms: no sample
  // 340 items in 600 ms = 566.67/s, folded in with weight 2/31.
  const double folded = (1 - 2.0 / 31) * 100 + (2.0 / 31) * (340 / 0.6);
  EXPECT_DOUBLE_EQ(sampler.at_redraw(1'200 * kMilli, 400, false), folded);
  EXPECT_NEAR(folded, 130.107, 0.001);
  // A count that went backwards still counts as movement.
  const double next = (1 - 2.0 / 31) * folded + (2.0 / 31) * (100 / 0.5);
  EXPECT_DOUBLE_EQ(sampler.at_redraw(1'700 * kMilli, 300, false), next);
}

TEST(SpeedSampler, FinishedBarShowsTheAverageSinceRedrawOne) {
  SpeedSampler sampler;
  EXPECT_EQ(sampler.at_redraw(5'000 * kMilli, 7, false), 0);
  EXPECT_DOUBLE_EQ(sampler.at_redraw(7'000 * kMilli, 107, true), 107 / 2.0);

  SpeedSampler same_instant;
  EXPECT_EQ(same_instant.at_redraw(0, 3, false), 0);
  EXPECT_EQ(same_instant.at_redraw(0, 3, true), 0);

  // A bar finished before its first tick has no speed at all.
  SpeedSampler first_is_final;
  EXPECT_EQ(first_is_final.at_redraw(9 * kMilli, 0, true), 0);
}

}  // namespace
}  // namespace dbupdate::console
