// SPDX-License-Identifier: Apache-2.0
#include "console/progress_bar.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "console/print.h"
#include "console/progress_line.h"
#include "console/progress_speed.h"
#include "console/terminal.h"

namespace dbupdate::console {

namespace {

class SteadyBarClock final : public BarClock {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::int64_t deadline_ns) override {
    wake.wait_until(lock, Steady::time_point(std::chrono::nanoseconds(deadline_ns)));
  }

 private:
  using Steady = std::chrono::steady_clock;
};

std::function<int()> columns_or_terminal(std::function<int()> columns) {
  if (columns) return columns;
  return controlling_terminal_columns;
}

// The bar with its refresher thread. The insert loop touches only `count_`.
// Everything else is fixed before the refresher starts or guarded by `lock_`,
// which the refresher holds except while it waits, so redraws never overlap
// and finish meets the refresher at a well-defined point.
class RefreshedBar final : public ProgressBar {
 public:
  RefreshedBar(std::int64_t total, ProgressBarOptions options)
      : total_(total),
        fd_(options.fd),
        columns_(columns_or_terminal(std::move(options.columns))),
        clock_(options.clock != nullptr ? *options.clock : steady_bar_clock()),
        start_ns_(clock_.now_ns()),
        kind_(options.kind ? *options.kind : stream_kind(fd_)),
        next_journal_line_ns_(start_ns_ + kJournalLinePeriodNs) {
    try {
      refresher_ = std::thread([this] { refresh_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the bar stays blank and finish draws the final
      // line itself.
    }
  }

  ~RefreshedBar() override {
    if (!refresher_.joinable()) return;
    {
      std::lock_guard locked(lock_);
      stage_ = Stage::abandoned;
    }
    wake_.notify_all();
    refresher_.join();
  }

  void add_one() noexcept override { count_.fetch_add(1, std::memory_order_relaxed); }

  void finish() override {
    std::unique_lock locked(lock_);
    if (stage_ != Stage::running) return;
    stage_ = Stage::finishing;
    if (!refresher_.joinable()) {
      redraw(Redraw::last);
      stage_ = Stage::finished;
      return;
    }
    // The two-way handshake: ask for the final line, then wait until the
    // refresher says it has been written.
    wake_.notify_all();
    wake_.wait(locked, [this] { return stage_ == Stage::finished; });
    locked.unlock();
    refresher_.join();
  }

 private:
  enum class Stage { running, finishing, finished, abandoned };

  void refresh_loop() {
    std::unique_lock locked(lock_);
    std::int64_t next_tick = start_ns_ + kRefreshPeriodNs;
    while (stage_ == Stage::running) {
      if (clock_.now_ns() < next_tick) {
        clock_.wait_until(locked, wake_, next_tick);
        continue;
      }
      redraw(Redraw::running);
      // Ticks that passed while the redraw ran are dropped, not made up.
      const std::int64_t now = clock_.now_ns();
      next_tick += kRefreshPeriodNs;
      if (next_tick <= now) next_tick += kRefreshPeriodNs * ((now - next_tick) / kRefreshPeriodNs + 1);
    }
    if (stage_ == Stage::abandoned) return;
    redraw(Redraw::last);
    stage_ = Stage::finished;
    wake_.notify_all();
  }

  // Called with `lock_` held.
  void redraw(Redraw which) {
    const std::int64_t now = clock_.now_ns();
    ProgressState state;
    state.finished = which == Redraw::last;
    state.width = kind_ == StreamKind::journal ? kJournalColumns : columns_();
    state.total = total_;
    state.count = count_.load(std::memory_order_relaxed);
    state.speed = sampler_.at_redraw(now, state.count, state.finished);
    state.elapsed_ns = now - start_ns_;
    if (which == Redraw::running && !journal_line_due(now)) return;
    write_all(fd_, redraw_bytes(progress_line(state), state.width, kind_, which));
  }

  // True off the journal; on it, true once per kJournalLinePeriodNs, the
  // periods counted from start so that slow redraws do not make them drift.
  bool journal_line_due(std::int64_t now) {
    if (kind_ != StreamKind::journal) return true;
    if (now < next_journal_line_ns_) return false;
    next_journal_line_ns_ += kJournalLinePeriodNs * ((now - next_journal_line_ns_) / kJournalLinePeriodNs + 1);
    return true;
  }

  // Fixed before the refresher starts.
  const std::int64_t total_;
  const int fd_;
  const std::function<int()> columns_;
  BarClock& clock_;
  const std::int64_t start_ns_;
  const StreamKind kind_;

  std::atomic<std::int64_t> count_{0};

  std::mutex lock_;
  std::condition_variable wake_;  // both ways: finish -> refresher, refresher -> finish
  Stage stage_ = Stage::running;
  SpeedSampler sampler_;
  std::int64_t next_journal_line_ns_;

  std::thread refresher_;
};

}  // namespace

BarClock& steady_bar_clock() {
  static SteadyBarClock clock;
  return clock;
}

std::unique_ptr<ProgressBar> ProgressBar::start(std::int64_t total) { return start(total, ProgressBarOptions{}); }

std::unique_ptr<ProgressBar> ProgressBar::start(std::int64_t total, ProgressBarOptions options) {
  return std::make_unique<RefreshedBar>(total, std::move(options));
}

}  // namespace dbupdate::console
