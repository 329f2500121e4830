// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/run.h"

#include <cstdint>
#include <expected>
#include <string>

#include "console/print.h"
#include "dbupdate/release_list.h"

namespace dbupdate {

namespace {

using base::Error;

// The tests every step makes on its result: the value, or the fatal stop
// with the error's text.
class FatalOnError {
 public:
  explicit FatalOnError(console::Sinks& sinks) : sinks_(sinks) {}

  template <typename T>
  T operator()(std::expected<T, Error> result) {
    if (!result) sinks_.fatal_stop(result.error().text);
    return std::move(*result);
  }

  void operator()(std::expected<void, Error> result) {
    if (!result) sinks_.fatal_stop(result.error().text);
  }

  // The affected-row count of a statement, unsigned as the server sent it.
  std::uint64_t rows_affected(const store::StatementOutcome& outcome) {
    if (!outcome) sinks_.fatal_stop(outcome.error().text);
    return (*this)(outcome->rows_affected());
  }

 private:
  console::Sinks& sinks_;
};

}  // namespace

int run(const RunParts& parts) {
  console::Sinks& out = parts.sinks;
  RunClock& clock = parts.clock;
  FatalOnError or_fatal(out);

  out.clear_screen();

  if (!parts.load_dotenv()) out.fatal_stop("Error loading .env file");

  ReleaseList releases;
  const config::ConnectionSettings settings = parts.read_settings();
  auto store = or_fatal(parts.open_store(config::connection_target(settings)));
  releases.add([&store] { store->close(); });

  or_fatal(store->check_connection());

  const console::ClockReading start = clock.read();
  out.line_print({"Script started at " + console::run_timestamp(start)});

  out.formatted_print("Deletion: Number of rows affected: %d\n", or_fatal.rows_affected(store->delete_all_rows()));
  out.formatted_print("Altering: Number of rows affected: %d\n", or_fatal.rows_affected(store->restart_numbering()));

  // Both seed inserts go out before either outcome is examined.
  auto [first_seed, second_seed] = store->insert_seed_rows();
  if (!first_seed) out.fatal_stop(first_seed.error().text);
  if (!second_seed) out.fatal_stop(second_seed.error().text);
  out.formatted_print("Insert: Number of rows affected: %d\n", or_fatal.rows_affected(first_seed));
  out.formatted_print("Insert: Number of rows affected: %d\n", or_fatal.rows_affected(second_seed));

  auto size_response = or_fatal(parts.request_feed(feed::kFeedSizePath));
  releases.add([&size_response] { size_response->close_body(); });
  out.line_print({"Status code dbsize endpoint: ", std::int64_t{size_response->status_code()}});
  const std::int64_t feed_size = or_fatal(feed::read_feed_size(*size_response));

  auto feed_response = or_fatal(parts.request_feed(feed::kDomainFeedPath));
  releases.add([&feed_response] { feed_response->close_body(); });
  out.line_print({console::run_timestamp(clock.read()) + ": Initial database table setup done"});
  out.line_print({"Status code: ", std::int64_t{feed_response->status_code()}});
  const feed::DomainFeed domains = or_fatal(feed::read_domain_feed(*feed_response));

  auto bar = parts.start_bar(feed_size);
  // The sum of up to 2^64 counts of up to 2^64 - 1 each fits in 128 bits.
  console::Uint128 running_total = 0;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    running_total += or_fatal.rows_affected(store->insert_domain(domains[i]));
    bar->add_one();
    clock.pause_after_insert();
  }
  bar->finish();
  out.formatted_print("Total number of rows affected: %d\n", running_total);

  const console::ClockReading end = clock.read();
  out.line_print(
      {"Recent changes recieved and has been added to the database. Removed domains deleted from "
       "database. Reorded domains."});
  out.line_print({"Script ended at " + console::run_timestamp(end)});
  out.line_print({"Time until completion: ", console::Duration{console::elapsed_between(start, end)}});

  releases.run_all();
  return 0;
}

}  // namespace dbupdate
