// SPDX-License-Identifier: Apache-2.0
#pragma once

// The smoothed speed shown by the progress line, sampled at redraws.

#include <cstdint>

namespace dbupdate::console {

class SpeedSampler {
 public:
  // The smoothing weight of a new sample.
  static constexpr double kAlpha = 2.0 / 31.0;
  // Samples closer together than this are not taken.
  static constexpr std::int64_t kMinSampleGapNs = 500'000'000;

  // The speed v (items per second, 0 when not known yet) for the next redraw,
  // made at monotonic time `now_ns` with `count` items done. The first call
  // is redraw 1 and starts the sampling afresh; on a finished bar the speed
  // is the plain average since redraw 1.
  double at_redraw(std::int64_t now_ns, std::int64_t count, bool finished);

 private:
  bool started_ = false;
  std::int64_t first_redraw_ns_ = 0;
  std::int64_t last_sample_ns_ = 0;
  std::int64_t last_sample_count_ = 0;
  double smoothed_ = 0;
};

}  // namespace dbupdate::console
