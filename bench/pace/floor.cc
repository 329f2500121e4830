// The floor of the insert loop's pace: for each of N domains, the same 1 ms
// pause and the prepare/execute/close exchange through Debian's libmariadb
// client, on one connection. Prints the per-domain time in microseconds.
//
// Usage: pace_floor HOST PORT USER PASSWORD DATABASE COUNT
#include <mysql.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

void pause_one_millisecond() {
  timespec remaining{0, 1'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

[[noreturn]] void fail(const char* what, const char* why) {
  std::fprintf(stderr, "pace_floor: %s: %s\n", what, why);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: pace_floor HOST PORT USER PASSWORD DATABASE COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[6]);
  MYSQL* db = mysql_init(nullptr);
  if (mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], static_cast<unsigned>(std::atoi(argv[2])),
                         nullptr, 0) == nullptr) {
    fail("connect", mysql_error(db));
  }
  if (mysql_query(db, "DELETE FROM phish;") != 0) fail("delete", mysql_error(db));

  static const char kInsert[] = "INSERT INTO phish (Domain) VALUES (?)";
  long long start = now_ns();
  for (int i = 0; i < count; ++i) {
    std::string domain = "floor-" + std::to_string(i) + ".example";
    MYSQL_STMT* stmt = mysql_stmt_init(db);
    if (mysql_stmt_prepare(stmt, kInsert, sizeof kInsert - 1) != 0) fail("prepare", mysql_stmt_error(stmt));
    MYSQL_BIND bind;
    std::memset(&bind, 0, sizeof bind);
    unsigned long length = domain.size();
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = domain.data();
    bind.buffer_length = length;
    bind.length = &length;
    if (mysql_stmt_bind_param(stmt, &bind) != 0) fail("bind", mysql_stmt_error(stmt));
    if (mysql_stmt_execute(stmt) != 0) fail("execute", mysql_stmt_error(stmt));
    if (mysql_stmt_affected_rows(stmt) != 1) fail("execute", "unexpected affected-row count");
    mysql_stmt_close(stmt);
    pause_one_millisecond();
  }
  long long elapsed = now_ns() - start;
  mysql_close(db);
  std::printf("%.1f\n", static_cast<double>(elapsed) / 1000.0 / count);
  return 0;
}
