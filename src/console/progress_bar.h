// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "console/stream_kind.h"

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
  // The stream the redraws go to.
  int fd = STDERR_FILENO;
  // Asked for the width at every redraw; empty means the controlling
  // terminal's column count (100 when it cannot be had). Not asked on the
  // journal, whose lines are always 100 wide.
  std::function<int()> columns;
  // Null means steady_bar_clock(). Must outlive the bar.
  BarClock* clock = nullptr;
  // Who reads `fd`; empty means decided once, at start, from `fd`
  // (stream_kind()).
  std::optional<StreamKind> kind = std::nullopt;
};

// The live progress line on standard error, redrawn by a thread of its own
// every 200 ms while the insert loop runs. On the journal, which keeps each
// line as a record of its own, whole lines go out at a slower pace.
class ProgressBar {
 public:
  // The time between two redraws.
  static constexpr std::int64_t kRefreshPeriodNs = 200'000'000;

  // On the journal a redraw is written only once this much time has passed
  // since the last line written (or since start), and the final line always.
  // A time cadence rather than one by percent: the total is the feed's own
  // word, not checked against the list, so a line per tenth of it could mean
  // a line per domain or none before the end. Every 30 s keeps a run to 120
  // records an hour (480 for a run of the unit's 4-hour limit), shows a
  // stalled run as the same count twice, and a run under 30 s writes only
  // its final line. Redraws are still built every 200 ms, so the speed and
  // the remaining time are smoothed as on a terminal.
  static constexpr std::int64_t kJournalLinePeriodNs = 30'000'000'000;
  // The width of the journal's lines: the journal is no terminal, so the
  // controlling terminal's width says nothing about it.
  static constexpr int kJournalColumns = 100;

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
