// SPDX-License-Identifier: Apache-2.0
#pragma once

// What one run uses of the world around it. main() wires in the real parts;
// the run-sequence tests wire in fakes that record what the run did.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "config/settings.h"
#include "console/clock.h"
#include "console/progress_bar.h"
#include "console/sinks.h"
#include "feed/feed_client.h"
#include "store/domain_store.h"
#include "trust/run_roots.h"

namespace dbupdate {

// The run's clock: the readings behind the printed times and the elapsed
// time, and the pause after each insert.
class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual console::ClockReading read() = 0;
  // The 1 ms pause after each insert.
  virtual void pause_after_insert() = 0;
};

struct RunParts {
  // Loads the .env file into the environment; only success or failure counts.
  std::function<std::expected<void, base::Error>()> load_dotenv;
  // The five connection settings, read after the load.
  std::function<config::ConnectionSettings()> read_settings;
  // Opens the database handle from a connection target.
  std::function<std::expected<std::unique_ptr<store::DomainStore>, base::Error>(std::string_view)> open_store;
  // Sends the GET of one path of the feed service with a new client.
  std::function<std::expected<std::unique_ptr<feed::Response>, base::Error>(std::string_view)> request_feed;
  // Starts the progress bar with a total.
  std::function<std::unique_ptr<console::ProgressBar>(std::int64_t)> start_bar;
  console::Sinks& sinks;
  RunClock& clock;
};

// The real parts: the .env of the working directory, the MySQL server, the
// feed service (reached within `feed_limits`), both verified against the
// trusted roots the run parses once into `roots`, the terminal and the
// system clocks. `feed_limits` and `roots` must outlive the parts.
RunParts system_parts(const feed::TransportLimits& feed_limits, trust::RunRoots& roots);

}  // namespace dbupdate
