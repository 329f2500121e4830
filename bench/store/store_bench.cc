// SPDX-License-Identifier: Apache-2.0
// The per-domain insert, as the insert loop meets it: after the loop's 1 ms
// pause (slept as the job sleeps it, at 1 ns timer slack, and not timed),
// prepare, execute with the domain as one string parameter, close. The idle
// matters: the connection, the server thread and the caches have gone cold,
// and the SQL layer may check the connection's liveness first. Through the
// job's own client (the SQL layer, and the bare connection below it), and
// through libmariadb for comparison. Wall and CPU time per iteration are the
// figures per domain. The server comes from the job's own settings in the
// environment: DB_HOST, DB_PORT, DB_USER, DB_PASS, DATABASE (bench/store/run).
// Paired runs the three side by side in one loop, for their differences.
// With DB_SSL_CA set (bench/store/run-tls), every connection is TLS with the
// server's certificate and name checked against that CA, for both clients.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "store/mysql/connection.h"
#include "store/sql/database.h"

namespace {

constexpr std::string_view kInsert = "INSERT INTO phish (Domain) VALUES (?)";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

dbupdate::store::mysql::ConnectionParams params() {
  dbupdate::store::mysql::ConnectionParams p{env("DB_USER"), env("DB_PASS"), "tcp",
                                             env("DB_HOST") + ":" + env("DB_PORT"), env("DATABASE")};
  if (const std::string ca = env("DB_SSL_CA"); !ca.empty()) {
    p.options.ssl_mode = dbupdate::store::mysql::SslMode::verify_identity;
    p.options.ssl_ca = ca;
  }
  return p;
}

std::string domain(std::int64_t i) { return "bench-" + std::to_string(i) + ".phish.example"; }

// The insert loop's 1 ms pause before the next domain, slept as the job sleeps it.
void pause_as_the_loop_does() {
  timespec remaining{0, 1'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

// The pause, outside the timed part.
void idle_as_the_loop_does(benchmark::State& state) {
  state.PauseTiming();
  pause_as_the_loop_does();
  state.ResumeTiming();
}

void OursSqlLayer(benchmark::State& state) {
  dbupdate::store::sql::Database database(params());
  if (auto pinged = database.ping(); !pinged) {
    state.SkipWithError(pinged.error().text.c_str());
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    idle_as_the_loop_does(state);
    auto inserted = database.execute(kInsert, domain(i++));
    if (!inserted) {
      state.SkipWithError(inserted.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(*inserted);
  }
  database.close();
}

void OursConnection(benchmark::State& state) {
  auto connection = dbupdate::store::mysql::Connection::open(params());
  if (!connection) {
    state.SkipWithError(connection.error().error.text.c_str());
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    idle_as_the_loop_does(state);
    auto inserted = (*connection)->execute_prepared(kInsert, domain(i++));
    if (!inserted) {
      state.SkipWithError(inserted.error().error.text.c_str());
      break;
    }
    benchmark::DoNotOptimize(*inserted);
  }
  (*connection)->quit();
}

// A libmariadb connection with the same settings as ours; null (and the
// reason in `error`) when it cannot log in.
MYSQL* libmariadb_connect(std::string& error) {
  MYSQL* mysql = mysql_init(nullptr);
  const dbupdate::store::mysql::ConnectionParams p = params();
  if (!p.options.ssl_ca.empty()) {
    const my_bool verify = 1;
    mysql_ssl_set(mysql, nullptr, nullptr, p.options.ssl_ca.c_str(), nullptr, nullptr);
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  if (mysql_real_connect(mysql, env("DB_HOST").c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                         static_cast<unsigned>(std::atoi(env("DB_PORT").c_str())), nullptr, 0) == nullptr) {
    error = mysql_error(mysql);
    mysql_close(mysql);
    return nullptr;
  }
  return mysql;
}

// The triple through libmariadb; the reason when it fails.
std::expected<void, std::string> libmariadb_insert(MYSQL* mysql, std::string value) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  MYSQL_BIND bind{};
  unsigned long length = value.size();
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = value.data();
  bind.buffer_length = length;
  bind.length = &length;
  std::expected<void, std::string> result;
  if (mysql_stmt_prepare(stmt, kInsert.data(), kInsert.size()) != 0 || mysql_stmt_bind_param(stmt, &bind) != 0 ||
      mysql_stmt_execute(stmt) != 0) {
    result = std::unexpected(std::string(mysql_stmt_error(stmt)));
  } else {
    benchmark::DoNotOptimize(mysql_stmt_affected_rows(stmt));
  }
  mysql_stmt_close(stmt);
  return result;
}

void Libmariadb(benchmark::State& state) {
  std::string error;
  MYSQL* mysql = libmariadb_connect(error);
  if (mysql == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    idle_as_the_loop_does(state);
    if (auto inserted = libmariadb_insert(mysql, domain(i++)); !inserted) {
      state.SkipWithError(inserted.error().c_str());
      break;
    }
  }
  mysql_close(mysql);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The three clients side by side in one loop: each iteration runs the triple
// through each of them in turn (the order rotating), each after its own 1 ms
// pause, and times each triple on the steady clock. A drift or a burst of
// load on the machine then falls on all three alike, and the median of the
// differences within an iteration shows what one client costs over another
// far more sharply than separate benchmarks can. The counters are medians in
// microseconds; the benchmark's own time covers the pauses and means nothing.
void Paired(benchmark::State& state) {
  dbupdate::store::sql::Database database(params());
  auto connection = dbupdate::store::mysql::Connection::open(params());
  std::string error;
  MYSQL* mysql = libmariadb_connect(error);
  if (auto pinged = database.ping(); !pinged) error = pinged.error().text;
  if (!connection) error = connection.error().error.text;
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    if (mysql != nullptr) mysql_close(mysql);
    return;
  }
  enum Client { libmariadb, sql_layer, bare_connection, kClients };
  std::vector<double> times[kClients];
  std::int64_t i = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < kClients; ++k) {
      const auto client = static_cast<Client>((round + k) % kClients);
      pause_as_the_loop_does();
      const std::string value = domain(i++);
      const auto start = std::chrono::steady_clock::now();
      bool ok = true;
      switch (client) {
        case libmariadb: ok = libmariadb_insert(mysql, value).has_value(); break;
        case sql_layer: ok = database.execute(kInsert, value).has_value(); break;
        case bare_connection: ok = (*connection)->execute_prepared(kInsert, value).has_value(); break;
        case kClients: break;
      }
      times[client].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!ok) {
        state.SkipWithError("an insert failed");
        break;
      }
    }
    ++round;
  }
  std::vector<double> over_libmariadb;
  std::vector<double> over_connection;
  for (std::size_t n = 0;
       n < times[sql_layer].size() && n < times[libmariadb].size() && n < times[bare_connection].size(); ++n) {
    over_libmariadb.push_back(times[sql_layer][n] - times[libmariadb][n]);
    over_connection.push_back(times[sql_layer][n] - times[bare_connection][n]);
  }
  state.counters["libmariadb_us"] = median(times[libmariadb]);
  state.counters["sql_layer_us"] = median(times[sql_layer]);
  state.counters["connection_us"] = median(times[bare_connection]);
  state.counters["sql_minus_libmariadb_us"] = median(over_libmariadb);
  state.counters["sql_minus_connection_us"] = median(over_connection);
  database.close();
  (*connection)->quit();
  mysql_close(mysql);
}

// bench/store/run interleaves their repetitions in random order.
BENCHMARK(Libmariadb)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSqlLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Paired)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As the job does at its start, so that the pause ends close to 1 ms.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
