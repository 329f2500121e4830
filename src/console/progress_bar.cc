#include "console/progress_bar.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "console/print.h"
#include "console/progress_line.h"
#include "console/progress_speed.h"
#include "console/terminal.h"

namespace dbupdate::console {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kPeriod{ProgressBar::kRefreshPeriodNs};

std::int64_t nanoseconds_of(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The bar with its refresher thread. The insert loop touches only `count_`;
// everything else is the refresher's, or guarded as noted.
class RefreshedBar final : public ProgressBar {
 public:
  RefreshedBar(std::int64_t total, ProgressBarOptions options)
      : total_(total), fd_(options.fd), columns_(std::move(options.columns)) {
    if (!columns_) columns_ = controlling_terminal_columns;
    {
      std::unique_lock settings(settings_lock_);
      start_time_ = Clock::now();
      terminal_mode_ = is_terminal(fd_);
    }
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
      std::lock_guard signal(signal_lock_);
      request_ = Request::abandon;
    }
    wake_.notify_one();
    refresher_.join();
  }

  void add_one() noexcept override { count_.fetch_add(1, std::memory_order_relaxed); }

  void finish() override {
    {
      std::unique_lock settings(settings_lock_);
      if (finished_) return;
      finished_ = true;
    }
    if (!refresher_.joinable()) {
      redraw(/*final_redraw=*/true);
      return;
    }
    // The two-way handshake: ask for the final line, then wait until the
    // refresher says it has been written.
    std::unique_lock signal(signal_lock_);
    request_ = Request::finish;
    wake_.notify_one();
    done_.wait(signal, [this] { return final_written_; });
    signal.unlock();
    refresher_.join();
  }

 private:
  enum class Request { none, finish, abandon };

  void refresh_loop() {
    Clock::time_point next_tick;
    {
      std::shared_lock settings(settings_lock_);
      next_tick = start_time_ + kPeriod;
    }
    std::unique_lock signal(signal_lock_);
    for (;;) {
      if (wake_.wait_until(signal, next_tick, [this] { return request_ != Request::none; })) break;
      signal.unlock();
      redraw(/*final_redraw=*/false);
      // Ticks that passed while the redraw ran are dropped, not made up.
      const Clock::time_point now = Clock::now();
      next_tick += kPeriod;
      if (next_tick <= now) next_tick += kPeriod * ((now - next_tick) / kPeriod + 1);
      signal.lock();
    }
    if (request_ == Request::abandon) return;
    signal.unlock();
    redraw(/*final_redraw=*/true);
    signal.lock();
    final_written_ = true;
    done_.notify_one();
  }

  void redraw(bool final_redraw) {
    std::lock_guard redrawing(redraw_lock_);
    ProgressState state;
    Clock::time_point started;
    bool terminal_mode = false;
    {
      std::shared_lock settings(settings_lock_);
      state.finished = finished_;
      started = start_time_;
      terminal_mode = terminal_mode_;
    }
    const Clock::time_point now = Clock::now();
    state.width = columns_();
    state.total = total_.load(std::memory_order_relaxed);
    state.count = count_.load(std::memory_order_relaxed);
    state.speed = sampler_.at_redraw(nanoseconds_of(now), state.count, state.finished);
    state.elapsed_ns = nanoseconds_of(now) - nanoseconds_of(started);
    write_all(fd_, redraw_bytes(progress_line(state), state.width, terminal_mode, final_redraw));
  }

  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> count_{0};
  const int fd_;
  std::function<int()> columns_;  // called by the redraw only

  // Settings and flags: short reads and writes only.
  std::shared_mutex settings_lock_;
  bool finished_ = false;
  Clock::time_point start_time_;
  bool terminal_mode_ = false;

  // Held for the whole of each redraw, so that redraws never overlap.
  std::mutex redraw_lock_;
  SpeedSampler sampler_;

  // The finish handshake.
  std::mutex signal_lock_;
  std::condition_variable wake_;  // job thread -> refresher
  std::condition_variable done_;  // refresher -> job thread
  Request request_ = Request::none;
  bool final_written_ = false;

  std::thread refresher_;
};

}  // namespace

std::unique_ptr<ProgressBar> ProgressBar::start(std::int64_t total) { return start(total, ProgressBarOptions{}); }

std::unique_ptr<ProgressBar> ProgressBar::start(std::int64_t total, ProgressBarOptions options) {
  return std::make_unique<RefreshedBar>(total, std::move(options));
}

}  // namespace dbupdate::console
