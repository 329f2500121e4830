// SPDX-License-Identifier: Apache-2.0
#include "console/progress_speed.h"

#include <cmath>

namespace dbupdate::console {

double SpeedSampler::at_redraw(std::int64_t now_ns, std::int64_t count, bool finished) {
  if (!started_) {
    started_ = true;
    first_redraw_ns_ = now_ns;
    last_sample_ns_ = now_ns;
    last_sample_count_ = count;
    smoothed_ = 0;
    return 0;
  }

  if (finished) {
    double seconds = static_cast<double>(now_ns - first_redraw_ns_) / 1e9;
    return seconds > 0 ? static_cast<double>(count) / seconds : 0;
  }

  const std::int64_t gap_ns = now_ns - last_sample_ns_;
  if (gap_ns >= kMinSampleGapNs) {
    double sample = std::fabs(static_cast<double>(count) - static_cast<double>(last_sample_count_)) /
                    (static_cast<double>(gap_ns) / 1e9);
    last_sample_ns_ = now_ns;
    last_sample_count_ = count;
    smoothed_ = smoothed_ == 0 ? sample : (1 - kAlpha) * smoothed_ + kAlpha * sample;
  }
  return smoothed_;
}

}  // namespace dbupdate::console
