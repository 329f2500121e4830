// SPDX-License-Identifier: Apache-2.0
#include "feed/idle_closer.h"

#include <system_error>
#include <utility>

namespace dbupdate::feed {

IdleCloser::IdleCloser(std::mutex& mutex, std::chrono::milliseconds idle_limit, std::function<void()> close)
    : mutex_(mutex), idle_limit_(idle_limit), close_(std::move(close)) {
  try {
    thread_ = std::thread([this] { run(); });
    started_ = true;
  } catch (const std::system_error&) {
    // The system had no memory or no thread left for it; the owner asks
    // started() and fails.
  }
}

IdleCloser::~IdleCloser() { stop(); }

void IdleCloser::used(Clock::time_point when) {
  armed_ = true;
  last_used_ = when;
}

void IdleCloser::wake() { changed_.notify_all(); }

// Call it without holding the mutex: it is locked here, and run() needs it again to finish before
// join() can return.
void IdleCloser::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleCloser::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const auto due = last_used_ + idle_limit_;
    if (Clock::now() >= due) {
      // Disarmed before closing, so that the next round waits for a new use instead of closing
      // again.
      armed_ = false;
      close_();
      continue;
    }
    // Each wakeup recomputes the deadline: with a 90 ms limit and uses at 0 and 60, one at 90
    // finds 150 due and waits again.
    changed_.wait_until(lock, due);
  }
}

}  // namespace dbupdate::feed
