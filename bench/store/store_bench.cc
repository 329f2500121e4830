// The per-domain insert, as the insert loop runs it: prepare, execute with
// the domain as one string parameter, close; no pause. Through the job's own
// client (the SQL layer with its liveness check, and the bare connection),
// and through libmariadb for comparison. Wall and CPU time per iteration are
// the figures per domain. The server comes from the environment:
// DBUPDATE_BENCH_HOST, _PORT, _USER, _PASS, _DATABASE (bench/store/run).

#include <benchmark/benchmark.h>
#include <mysql.h>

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
  return {env("DBUPDATE_BENCH_USER"), env("DBUPDATE_BENCH_PASS"), "tcp",
          env("DBUPDATE_BENCH_HOST") + ":" + env("DBUPDATE_BENCH_PORT"), env("DBUPDATE_BENCH_DATABASE")};
}

std::string domain(std::int64_t i) { return "bench-" + std::to_string(i) + ".phish.example"; }

void OursSqlLayer(benchmark::State& state) {
  dbupdate::store::sql::Database database(params());
  if (auto pinged = database.ping(); !pinged) {
    state.SkipWithError(pinged.error().text.c_str());
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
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
  if (mysql_real_connect(mysql, env("DBUPDATE_BENCH_HOST").c_str(), p.user.c_str(), p.password.c_str(),
                         p.database.c_str(), static_cast<unsigned>(std::atoi(env("DBUPDATE_BENCH_PORT").c_str())),
                         nullptr, 0) == nullptr) {
    state.SkipWithError(mysql_error(mysql));
    mysql_close(mysql);
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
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

// Interleaved, so that a drift of the machine or the server touches both.
BENCHMARK(Libmariadb)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSqlLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OursConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
