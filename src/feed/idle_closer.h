// SPDX-License-Identifier: Apache-2.0
#pragma once

// A thread that closes what has lain unused for too long: the transport's
// pool of idle connections. The owner guards the pooled thing with its own
// mutex and lends it here, so that closing and using never overlap.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dbupdate::feed {

class IdleCloser {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread. `close` runs on it, with `mutex` held, once
  // `idle_limit` has passed since the last use reported by used(). When no
  // thread can be started, started() says so and nothing is ever closed.
  IdleCloser(std::mutex& mutex, std::chrono::milliseconds idle_limit, std::function<void()> close);
  ~IdleCloser();
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;

  // Reports that the pooled thing is in use until the next used(): nothing
  // is closed meanwhile. The caller holds the mutex.
  void in_use() { armed_ = false; }
  // Reports a use that left something to close later; the caller holds the
  // mutex and calls wake() once it has let go of it.
  void used(Clock::time_point when);
  void wake();

  // Ends the thread; nothing is closed afterwards. Safe to call twice.
  void stop();

  bool started() const { return started_; }

 private:
  void run();

  std::mutex& mutex_;
  std::chrono::milliseconds idle_limit_;
  std::function<void()> close_;
  std::condition_variable changed_;
  bool armed_ = false;  // something is open and will be closed when due
  bool stopping_ = false;
  Clock::time_point last_used_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace dbupdate::feed
