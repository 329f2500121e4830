#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace dbupdate::console {

// Where a progress bar draws and how it learns its width. The job uses the
// defaults; tests point the bar at a pipe or a pseudo-terminal of their own.
struct ProgressBarOptions {
  // The stream the redraws go to; terminal mode is decided once, at start,
  // from whether this is a terminal.
  int fd = STDERR_FILENO;
  // Asked for the width at every redraw; empty means the controlling
  // terminal's column count (100 when it cannot be had).
  std::function<int()> columns;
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
