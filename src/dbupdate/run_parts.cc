// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/run_parts.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "config/dotenv.h"

namespace dbupdate {

namespace {

class SystemClock final : public RunClock {
 public:
  // Threads started later (progress bar, transports) inherit the slack, so
  // every sleep of the process ends close to the time asked for.
  SystemClock() { (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

  console::ClockReading read() override { return console::read_clock(); }

  void pause_after_insert() override {
    timespec remaining{0, 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
  }
};

}  // namespace

RunParts system_parts(const feed::TransportLimits& feed_limits, trust::RunRoots& roots) {
  static SystemClock clock;
  return RunParts{
      .load_dotenv = [] { return config::load_dotenv(".env"); },
      .read_settings = config::read_connection_settings,
      .open_store = [&roots](std::string_view target) { return store::DomainStore::open(target, &roots); },
      .request_feed = [&feed_limits,
                       &roots](std::string_view path) { return feed::send_feed_request(feed_limits, path, &roots); },
      .start_bar = [](std::int64_t total) { return console::ProgressBar::start(total); },
      .sinks = console::standard_sinks(),
      .clock = clock,
  };
}

}  // namespace dbupdate
