// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace dbupdate::console {

// The monotonic time a progress bar reads and waits on. Abstract so that
// tests can move time by hand instead of sleeping; the real one is
// steady_bar_clock().
class BarClock {
 public:
  virtual ~BarClock() = default;
  // Nanoseconds on a monotonic clock.
  virtual std::int64_t now_ns() = 0;
  // Waits on `wake`, with `lock` released meanwhile, until `deadline_ns` on
  // this clock or until `wake` is notified. May return early; the caller
  // checks the time and its own state again.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::int64_t deadline_ns) = 0;
};

// The system's monotonic clock.
BarClock& steady_bar_clock();

// Where a progress bar draws, how it learns its width, and its clock. The
// job uses the defaults; tests point the bar at a pipe or a pseudo-terminal
// of their own and drive its time.
struct ProgressBarOptions {
  // The stream the redraws go to; terminal mode is decided once, at start,
  // from whether this is a terminal.
  int fd = STDERR_FILENO;
  // Asked for the width at every redraw; empty means the controlling
  // terminal's column count (100 when it cannot be had).
  std::function<int()> columns;
  // Null means steady_bar_clock(). Must outlive the bar.
  BarClock* clock = nullptr;
};

// The live progress line on standard error, redrawn by a thread of its own
// every 200 ms while the insert loop runs.
class ProgressBar {
 public:
  // The time between two redraws.
  static constexpr std::int64_t kRefreshPeriodNs = 200'000'000;

  // Starts the refresher; nothing is drawn before its first tick.
  static std::unique_ptr<ProgressBar> start(std::int64_t total);
  static std::unique_ptr<ProgressBar> start(std::int64_t total, ProgressBarOptions options);

  // A bar dropped without finish stops its refresher without drawing again.
  virtual ~ProgressBar() = default;

  // One atomic add: no lock, no allocation, no system call.
  virtual void add_one() noexcept = 0;

  // Returns only after the final line has been written. A second call does
  // nothing.
  virtual void finish() = 0;
};

}  // namespace dbupdate::console
