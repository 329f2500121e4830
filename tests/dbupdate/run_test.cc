// SPDX-License-Identifier: Apache-2.0
// The run sequence with every part around it faked: each fake writes what the
// run asked of it into one journal, and can be told to fail at any entry.
// A failure at entry N must leave the journal exactly as the complete run's
// up to N (so no release action ran and the bar is as last drawn), standard
// output exactly as the complete run's up to the failing step, and the
// failing operation's own text as the fatal message.

#include "dbupdate/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "feed/json_reader.h"

namespace dbupdate {
namespace {

using base::Error;

// The fake fatal stop throws this instead of ending the process.
struct FatalStop {
  std::string message;
};

struct World {
  std::vector<std::string> journal;
  std::set<std::string> failing;  // journal entries whose operation fails
  std::uint64_t deleted = 7;
  std::vector<std::uint64_t> inserted;  // per domain; 1 where not given
  std::string size_body = "5";
  std::string feed_body = R"(["a.example","b.example","c.example"])";
  std::string stdout_text;

  // Records `entry`; true when its operation is to fail.
  bool fails(std::string entry) {
    journal.push_back(entry);
    return failing.contains(entry);
  }
  static Error error_of(const std::string& entry) { return Error{entry + " failed"}; }
};

class FakeStore final : public store::DomainStore {
 public:
  explicit FakeStore(World& world) : world_(world) {}

  std::expected<void, Error> check_connection() override {
    if (world_.fails("check connection")) return std::unexpected(World::error_of("check connection"));
    return {};
  }
  store::StatementOutcome delete_all_rows() override { return outcome("DELETE", world_.deleted); }
  store::StatementOutcome restart_numbering() override { return outcome("ALTER", 0); }
  std::pair<store::StatementOutcome, store::StatementOutcome> insert_seed_rows() override {
    auto first = outcome("seed 1", 1);
    auto second = outcome("seed 2", 1);
    return {std::move(first), std::move(second)};
  }
  store::StatementOutcome insert_domain(std::string_view domain) override {
    const std::size_t index = inserts_++;
    return outcome("insert " + std::string(domain), index < world_.inserted.size() ? world_.inserted[index] : 1);
  }
  // A run never asks these.
  std::expected<store::TableFacts, Error> describe_table() override { return std::unexpected(Error{"not a run's"}); }
  std::expected<store::RightsFacts, Error> read_rights() override { return std::unexpected(Error{"not a run's"}); }
  void close() override { world_.journal.push_back("close store"); }

 private:
  store::StatementOutcome outcome(const std::string& entry, std::uint64_t count) {
    if (world_.fails(entry)) return std::unexpected(World::error_of(entry));
    return store::StatementResult(count);
  }

  World& world_;
  std::size_t inserts_ = 0;
};

class FakeResponse final : public feed::Response {
 public:
  FakeResponse(World& world, std::string path, long status, std::string body)
      : world_(world), path_(std::move(path)), status_(status), body_(std::move(body)) {}

  long status_code() const override { return status_; }
  void close_body() override { world_.journal.push_back("close body " + path_); }
  std::expected<feed::Body, Error> take_body() override {
    const std::string entry = "read body " + path_;
    if (world_.fails(entry)) return std::unexpected(World::error_of(entry));
    return feed::Body(body_);
  }

 private:
  World& world_;
  std::string path_;
  long status_;
  std::string body_;
};

class FakeBar final : public console::ProgressBar {
 public:
  explicit FakeBar(World& world) : world_(world) {}
  void add_one() noexcept override { world_.journal.push_back("bar add"); }
  void finish() override { world_.journal.push_back("bar finish"); }

 private:
  World& world_;
};

class FakeSinks final : public console::Sinks {
 public:
  explicit FakeSinks(World& world) : world_(world) {}
  void clear_screen() override { world_.stdout_text.append(console::kClearScreen); }
  void line_print(std::initializer_list<console::Operand> operands) override {
    world_.stdout_text.append(console::line_text(operands));
  }
  void formatted_print(std::string_view format, console::FormattedInteger value) override {
    world_.stdout_text.append(console::formatted_text(format, value));
  }
  [[noreturn]] void fatal_stop(std::string_view message) override { throw FatalStop{std::string(message)}; }

 private:
  World& world_;
};

// Each reading moves the wall clock on by a minute and the monotonic clock by
// a second, so the printed times and the elapsed time tell which readings the
// run took; each pause adds 1 ms to the monotonic clock only.
class FakeClock final : public RunClock {
 public:
  explicit FakeClock(World& world) : world_(world) {}
  console::ClockReading read() override {
    world_.journal.push_back("read clock");
    const console::ClockReading reading{wall_seconds_, monotonic_ns_};
    wall_seconds_ += 60;
    monotonic_ns_ += 1'000'000'000;
    return reading;
  }
  void pause_after_insert() override {
    world_.journal.push_back("pause");
    monotonic_ns_ += 1'000'000;
  }

 private:
  World& world_;
  std::int64_t wall_seconds_ = 1'678'043'289;  // 2023-03-05 19:08:09 UTC
  std::int64_t monotonic_ns_ = 5'000'000'000;
};

// The outcome of one run against `world`: the exit status, or the message of
// the fatal stop.
struct Outcome {
  std::optional<int> status;
  std::optional<std::string> fatal_message;
};

Outcome run_in(World& world) {
  FakeSinks sinks(world);
  FakeClock clock(world);
  RunParts parts{
      .load_dotenv = [&]() -> std::expected<void, Error> {
        if (world.fails("load .env")) return std::unexpected(Error{"no such file"});
        return {};
      },
      .read_settings =
          [&] {
            world.journal.push_back("read settings");
            return config::ConnectionSettings{"u", "p@ss", "db", "3306", "phish"};
          },
      .open_store = [&](std::string_view target) -> std::expected<std::unique_ptr<store::DomainStore>, Error> {
        const std::string entry = "open " + std::string(target);
        if (world.fails(entry)) return std::unexpected(World::error_of(entry));
        return std::make_unique<FakeStore>(world);
      },
      .request_feed = [&](std::string_view path) -> std::expected<std::unique_ptr<feed::Response>, Error> {
        const std::string entry = "GET " + std::string(path);
        if (world.fails(entry)) return std::unexpected(World::error_of(entry));
        const bool size = path == feed::kFeedSizePath;
        return std::make_unique<FakeResponse>(world, std::string(path), size ? 404 : 200,
                                              size ? world.size_body : world.feed_body);
      },
      .start_bar =
          [&](std::int64_t total) {
            world.journal.push_back("bar start " + std::to_string(total));
            return std::make_unique<FakeBar>(world);
          },
      .sinks = sinks,
      .clock = clock,
  };
  try {
    return Outcome{run(parts), std::nullopt};
  } catch (const FatalStop& stop) {
    return Outcome{std::nullopt, stop.message};
  }
}

// The run timestamps are written in the local zone, resolved once per
// process: UTC here, set before the first use.
class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("TZ", "", 1); }
};
const auto* const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

const std::vector<std::string> kCompleteJournal = {
    "load .env",
    "read settings",
    "open u:p@ss@tcp(db:3306)/phish",
    "check connection",
    "read clock",
    "DELETE",
    "ALTER",
    "seed 1",
    "seed 2",
    "GET /v2/dbsize",
    "read body /v2/dbsize",
    "GET /v2/all",
    "read clock",
    "read body /v2/all",
    "bar start 5",  // the feed size, not the number of domains
    "insert a.example",
    "bar add",
    "pause",
    "insert b.example",
    "bar add",
    "pause",
    "insert c.example",
    "bar add",
    "pause",
    "bar finish",
    "read clock",
    "close body /v2/all",
    "close body /v2/dbsize",
    "close store",
};

// Standard output of the complete run, one entry per print.
const std::vector<std::string> kCompleteOutput = {
    "\x1b[2J",
    "Script started at 05-03-2023 19:08:09\n",
    "Deletion: Number of rows affected: 7\n",
    "Altering: Number of rows affected: 0\n",
    "Insert: Number of rows affected: 1\n",
    "Insert: Number of rows affected: 1\n",
    "Status code dbsize endpoint:  404\n",
    "05-03-2023 19:09:09: Initial database table setup done\n",
    "Status code:  200\n",
    "Total number of rows affected: 3\n",
    "Recent changes recieved and has been added to the database. Removed domains deleted from database. "
    "Reorded domains.\n",
    "Script ended at 05-03-2023 19:10:09\n",
    "Time until completion:  2.003s\n",
};

std::string first_prints(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kCompleteOutput.at(i);
  return out;
}

TEST(Run, CompleteRunPrintsEveryMessageAndReleasesNewestFirst) {
  World world;
  const Outcome outcome = run_in(world);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.fatal_message, std::nullopt);
  EXPECT_EQ(world.stdout_text, first_prints(kCompleteOutput.size()));
  EXPECT_EQ(world.journal, kCompleteJournal);
}

struct FailureCase {
  const char* name;
  std::set<std::string> failing;
  std::string last_entry;    // the journal ends here
  std::size_t prints;        // how many messages of the complete run came out
  std::string fatal_message;
  std::string size_body = "5";
  std::string feed_body = R"(["a.example","b.example","c.example"])";
};

// The JSON reader's own texts for bodies it refuses.
std::string decode_size_error(std::string_view body) {
  auto size = feed::decode_feed_size(body);
  return size ? "(decoded)" : size.error().text;
}
std::string decode_feed_error(std::string_view body) {
  auto feed = feed::decode_domain_feed(feed::Body(body));
  return feed ? "(decoded)" : feed.error().text;
}

TEST(Run, AFailureAtAnyStepStopsThereWithItsOwnText) {
  const std::vector<FailureCase> cases = {
      {"the .env load", {"load .env"}, "load .env", 1, "Error loading .env file"},
      {"the handle's open",
       {"open u:p@ss@tcp(db:3306)/phish"},
       "open u:p@ss@tcp(db:3306)/phish",
       1,
       "open u:p@ss@tcp(db:3306)/phish failed"},
      {"the connection check", {"check connection"}, "check connection", 1, "check connection failed"},
      {"the delete", {"DELETE"}, "DELETE", 2, "DELETE failed"},
      {"the alter", {"ALTER"}, "ALTER", 3, "ALTER failed"},
      // The second seed insert has been sent before the first one's failure
      // is looked at.
      {"the first seed insert", {"seed 1"}, "seed 2", 4, "seed 1 failed"},
      {"both seed inserts", {"seed 1", "seed 2"}, "seed 2", 4, "seed 1 failed"},
      {"the second seed insert", {"seed 2"}, "seed 2", 4, "seed 2 failed"},
      {"the feed-size request", {"GET /v2/dbsize"}, "GET /v2/dbsize", 6, "GET /v2/dbsize failed"},
      {"the feed-size body", {"read body /v2/dbsize"}, "read body /v2/dbsize", 7, "read body /v2/dbsize failed"},
      {"the feed-size decoding", {}, "read body /v2/dbsize", 7, decode_size_error("\"5\""), "\"5\""},
      {"the domain-feed request", {"GET /v2/all"}, "GET /v2/all", 7, "GET /v2/all failed"},
      {"the domain-feed body", {"read body /v2/all"}, "read body /v2/all", 9, "read body /v2/all failed"},
      {"the domain-feed decoding", {}, "read body /v2/all", 9, decode_feed_error("[1]"), "5", "[1]"},
      // The bar has had one add and is left unfinished.
      {"the second domain's insert", {"insert b.example"}, "insert b.example", 9, "insert b.example failed"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.failing = c.failing;
    world.size_body = c.size_body;
    world.feed_body = c.feed_body;
    const Outcome outcome = run_in(world);
    EXPECT_EQ(outcome.status, std::nullopt);
    EXPECT_EQ(outcome.fatal_message, c.fatal_message);
    EXPECT_EQ(world.stdout_text, first_prints(c.prints));
    const auto last = std::find(kCompleteJournal.begin(), kCompleteJournal.end(), c.last_entry);
    ASSERT_NE(last, kCompleteJournal.end());
    EXPECT_EQ(world.journal, std::vector<std::string>(kCompleteJournal.begin(), last + 1));
  }
}

// The server sends every count as unsigned 64 bits; none may print negative
// and the total of many must not wrap.
TEST(Run, CountsAndTheirTotalAreExact) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t deleted;
    std::vector<std::uint64_t> inserted;
    std::string deletion_line;
    std::string total_line;
  };
  const std::vector<Case> cases = {
      {kMax,
       {kSignedMax, kSignedMax, kSignedMax},
       "Deletion: Number of rows affected: 18446744073709551615\n",
       "Total number of rows affected: 27670116110564327421\n"},
      {kSignedMax,
       {kMax, kMax, kMax},
       "Deletion: Number of rows affected: 9223372036854775807\n",
       "Total number of rows affected: 55340232221128654845\n"},
      {0, {0, 0, 0}, "Deletion: Number of rows affected: 0\n", "Total number of rows affected: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_line);
    World world;
    world.deleted = c.deleted;
    world.inserted = c.inserted;
    ASSERT_EQ(run_in(world).status, 0);
    EXPECT_THAT(world.stdout_text, testing::HasSubstr(c.deletion_line));
    EXPECT_THAT(world.stdout_text, testing::HasSubstr(c.total_line));
  }
}

TEST(Run, AnEmptyDomainFeedStartsAndFinishesTheBarAndTotalsZero) {
  World world;
  world.feed_body = "[]";
  ASSERT_EQ(run_in(world).status, 0);
  EXPECT_THAT(world.stdout_text, testing::HasSubstr("Total number of rows affected: 0\n"));
  EXPECT_THAT(world.stdout_text, testing::HasSubstr("Time until completion:  2s\n"));
  EXPECT_THAT(world.journal, testing::IsSupersetOf({"bar start 5", "bar finish"}));
  EXPECT_THAT(world.journal, testing::Not(testing::Contains(testing::StartsWith("insert"))));
}

}  // namespace
}  // namespace dbupdate
