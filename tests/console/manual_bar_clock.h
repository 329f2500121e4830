// SPDX-License-Identifier: Apache-2.0
#pragma once

// A bar clock that moves only when the test says so. advance_ms() returns
// once the refresher has drawn every line that fell due and waits again, so
// a test sees each redraw at the count it had at that moment, without
// sleeping.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "console/progress_bar.h"

namespace dbupdate::console::testing_clock {

class ManualBarClock final : public BarClock {
 public:
  static constexpr std::int64_t kMillisecond = 1'000'000;
  static constexpr std::int64_t kStartNs = 1'000 * kMillisecond;

  std::int64_t now_ns() override {
    std::lock_guard guard(guard_);
    return now_ns_;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::int64_t deadline_ns) override {
    {
      std::lock_guard guard(guard_);
      if (now_ns_ >= deadline_ns) return;
      bar_lock_ = lock.mutex();
      bar_wake_ = &wake;
      waiting_for_ns_ = deadline_ns;
    }
    idle_.notify_all();
    // The bar's lock is held from the look at the time until the wait
    // releases it, and advance_ms() notifies under that lock: no wake-up is
    // lost in between.
    wake.wait(lock);
    std::lock_guard guard(guard_);
    waiting_for_ns_ = kNotWaiting;
  }

  // Moves the time on and returns when the refresher waits for a later tick.
  // Only while the bar runs: a finished bar's refresher never waits again.
  void advance_ms(std::int64_t milliseconds) {
    std::unique_lock guard(guard_);
    now_ns_ += milliseconds * kMillisecond;
    if (bar_wake_ != nullptr) {
      std::mutex* bar_lock = bar_lock_;
      std::condition_variable* bar_wake = bar_wake_;
      guard.unlock();
      {
        std::lock_guard bar(*bar_lock);
        bar_wake->notify_all();
      }
      guard.lock();
    }
    idle_.wait(guard, [this] { return waiting_for_ns_ > now_ns_; });
  }

 private:
  static constexpr std::int64_t kNotWaiting = -1;

  std::mutex guard_;
  std::condition_variable idle_;
  std::int64_t now_ns_ = kStartNs;
  std::int64_t waiting_for_ns_ = kNotWaiting;
  std::mutex* bar_lock_ = nullptr;
  std::condition_variable* bar_wake_ = nullptr;
};

}  // namespace dbupdate::console::testing_clock
