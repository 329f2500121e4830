// SPDX-License-Identifier: Apache-2.0
// The floor of the insert loop's pace: for each domain of DOMAIN_FILE (one a
// line), the prepare/execute/close exchange through Debian's libmariadb
// client on one connection, then the 1 ms pause, slept exactly as the job
// sleeps it: clock_nanosleep on CLOCK_MONOTONIC with the thread's timer slack
// at 1 ns (at the default 50 us slack every pause would end up to 50 us
// late, and the floor would sit that much above the job). Prints the
// per-domain time in microseconds. The table is as the caller left it
// (bench/pace/run empties it before every timed run).
//
// Usage: pace_floor HOST PORT USER PASSWORD DATABASE DOMAIN_FILE
#include <mysql.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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
    std::fprintf(stderr, "usage: pace_floor HOST PORT USER PASSWORD DATABASE DOMAIN_FILE\n");
    return 2;
  }
  std::vector<std::string> domains;
  {
    std::ifstream in(argv[6]);
    if (!in) fail("domains", "cannot read the domain file");
    for (std::string line; std::getline(in, line);) domains.push_back(line);
  }
  if (domains.empty()) fail("domains", "the domain file lists no domain");
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  MYSQL* db = mysql_init(nullptr);
  if (mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], static_cast<unsigned>(std::atoi(argv[2])), nullptr,
                         0) == nullptr) {
    fail("connect", mysql_error(db));
  }

  static const char kInsert[] = "INSERT INTO phish (Domain) VALUES (?)";
  long long start = now_ns();
  for (std::string& domain : domains) {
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
  std::printf("%.1f\n", static_cast<double>(elapsed) / 1000.0 / static_cast<double>(domains.size()));
  return 0;
}
