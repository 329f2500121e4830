#include "dbupdate/run.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

#include "config/dotenv.h"
#include "config/settings.h"
#include "console/clock.h"
#include "console/fatal.h"
#include "console/print.h"
#include "console/progress_bar.h"
#include "dbupdate/release_list.h"
#include "feed/feed_client.h"
#include "store/domain_store.h"

namespace dbupdate {

namespace {

using console::fatal_stop;
using console::formatted_print;
using console::line_print;

// The value of a result, or the fatal stop with its error's text.
template <typename T>
T or_fatal(std::expected<T, Error> result) {
  if (!result) fatal_stop(result.error().text);
  return std::move(*result);
}

void or_fatal(std::expected<void, Error> result) {
  if (!result) fatal_stop(result.error().text);
}

std::int64_t rows_affected_or_fatal(const store::StatementOutcome& outcome) {
  if (!outcome) fatal_stop(outcome.error().text);
  return or_fatal(outcome->rows_affected());
}

// The pause between two inserts. The timer slack is set to 1 ns at the start
// of the run, so the sleep ends close to the millisecond asked for.
void pause_one_millisecond() {
  timespec remaining{0, 1'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

}  // namespace

int run() {
  // Threads started later (progress bar, transports) inherit this.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  console::raw_print(console::kClearScreen);

  if (!config::load_dotenv(".env")) fatal_stop("Error loading .env file");

  ReleaseList releases;
  const config::ConnectionSettings settings = config::read_connection_settings();
  auto store = or_fatal(store::DomainStore::open(config::connection_target(settings)));
  releases.add([&store] { store->close(); });

  or_fatal(store->check_connection());

  const console::ClockReading start = console::read_clock();
  line_print({"Script started at " + console::run_timestamp(start)});

  formatted_print("Deletion: Number of rows affected: %d\n", rows_affected_or_fatal(store->delete_all_rows()));
  formatted_print("Altering: Number of rows affected: %d\n", rows_affected_or_fatal(store->restart_numbering()));

  // Both seed inserts go out before either outcome is examined.
  auto [first_seed, second_seed] = store->insert_seed_rows();
  if (!first_seed) fatal_stop(first_seed.error().text);
  if (!second_seed) fatal_stop(second_seed.error().text);
  formatted_print("Insert: Number of rows affected: %d\n", or_fatal(first_seed->rows_affected()));
  formatted_print("Insert: Number of rows affected: %d\n", or_fatal(second_seed->rows_affected()));

  auto size_response = or_fatal(feed::send_feed_request(feed::kFeedSizePath));
  releases.add([&size_response] { size_response->close_body(); });
  line_print({"Status code dbsize endpoint: ", std::int64_t{size_response->status_code()}});
  const std::int64_t feed_size = or_fatal(feed::read_feed_size(*size_response));

  auto feed_response = or_fatal(feed::send_feed_request(feed::kDomainFeedPath));
  releases.add([&feed_response] { feed_response->close_body(); });
  line_print({console::run_timestamp(console::read_clock()) + ": Initial database table setup done"});
  line_print({"Status code: ", std::int64_t{feed_response->status_code()}});
  const feed::DomainFeed domains = or_fatal(feed::read_domain_feed(*feed_response));

  auto bar = console::ProgressBar::start(feed_size);
  std::int64_t running_total = 0;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    running_total += rows_affected_or_fatal(store->insert_domain(domains[i]));
    bar->add_one();
    pause_one_millisecond();
  }
  bar->finish();
  formatted_print("Total number of rows affected: %d\n", running_total);

  const console::ClockReading end = console::read_clock();
  line_print({"Recent changes recieved and has been added to the database. Removed domains deleted from "
              "database. Reorded domains."});
  line_print({"Script ended at " + console::run_timestamp(end)});
  line_print({"Time until completion: ", console::Duration{console::elapsed_between(start, end)}});

  releases.run_all();
  return 0;
}

}  // namespace dbupdate
