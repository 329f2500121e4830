// The per-domain insert, as the insert loop meets it: after the loop's 1 ms
// pause (slept as the job sleeps it, at 1 ns timer slack, and not timed),
// prepare, execute with the domain as one string parameter, close. The idle
// matters: the connection, the server thread and the caches have gone cold,
// and the SQL layer may check the connection's liveness first. Through the
// job's own client (the SQL layer, and the bare connection below it), and
// through libmariadb for comparison. Wall and CPU time per iteration are the
// figures per domain. The server comes from the job's own settings in the
// environment: DB_HOST, DB_PORT, DB_USER, DB_PASS, DATABASE (bench/store/run).
// With DB_SSL_CA set (bench/store/run-tls), every connection is TLS with the
// server's certificate and name checked against that CA, for both clients.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

// The insert loop's pause before the next domain, outside the timed part.
void idle_as_the_loop_does(benchmark::State& state) {
  state.PauseTiming();
  timespec remaining{0, 1'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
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

void Libmariadb(benchmark::State& state) {
  MYSQL* mysql = mysql_init(nullptr);
  const dbupdate::store::mysql::ConnectionParams p = params();
  if (!p.options.ssl_ca.empty()) {
    const my_bool verify = 1;
    mysql_ssl_set(mysql, nullptr, nullptr, p.options.ssl_ca.c_str(), nullptr, nullptr);
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  if (mysql_real_connect(mysql, env("DB_HOST").c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                         static_cast<unsigned>(std::atoi(env("DB_PORT").c_str())),
                         nullptr, 0) == nullptr) {
    state.SkipWithError(mysql_error(mysql));
    mysql_close(mysql);
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    idle_as_the_loop_does(state);
    std::string value = domain(i++);
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    MYSQL_BIND bind{};
    unsigned long length = value.size();
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = value.data();
    bind.buffer_length = length;
    bind.length = &length;
    if (mysql_stmt_prepare(stmt, kInsert.data(), kInsert.size()) != 0 || mysql_stmt_bind_param(stmt, &bind) != 0 ||
        mysql_stmt_execute(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
      break;
    }
    benchmark::DoNotOptimize(mysql_stmt_affected_rows(stmt));
    mysql_stmt_close(stmt);
  }
  mysql_close(mysql);
}

// bench/store/run interleaves their repetitions in random order.
BENCHMARK(Libmariadb)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSqlLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
