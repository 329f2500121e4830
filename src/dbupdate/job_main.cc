// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/job_main.h"

#include <unistd.h>

#include <span>

#include "console/fatal.h"
#include "console/print.h"
#include "console/stream_kind.h"
#include "dbupdate/check.h"
#include "dbupdate/command_line.h"
#include "dbupdate/process_guard.h"
#include "dbupdate/run.h"
#include "store/mysql/tls_library.h"

namespace {

[[noreturn]] void stop_for_memory() { dbupdate::console::fatal_stop("out of memory"); }

// The libraries that would otherwise start on their first use, deep inside
// a run, start here: whole, or the job stops with the fatal line. A failed
// allocation inside them stops the job as one of its own does.
void start_libraries() {
  if (auto started = dbupdate::store::mysql::start_tls_library(stop_for_memory); !started) {
    dbupdate::console::fatal_stop(started.error().text);
  }
}

}  // namespace

namespace dbupdate {

// "--help", "-h" and "--version" are answered before anything of the run
// happens (no clear-screen sequence, no .env load, no connection); "--check"
// makes the check instead of the run, and beside another argument is a
// misuse (status 2); every other argument is ignored, and standard input is
// never read. The descriptors, signals and core dumps were set up before any
// initialiser ran (process_guard.cc).
int job_main(int argc, char** argv, const feed::TransportLimits& feed_limits) {
  // The one owner of the roots parsed for the run (or the check): the
  // MySQL connection and the feed take their shares from here.
  trust::RunRoots roots;
  return job_main(argc, argv, feed_limits, roots);
}

int job_main(int argc, char** argv, const feed::TransportLimits& feed_limits, trust::RunRoots& roots) {
  dbupdate::install_failure_stops();
  // Whether standard output and standard error are the journal, decided from
  // JOURNAL_STREAM as the service manager set it, before the .env load can
  // add a variable of that name.
  (void)dbupdate::console::standard_streams();
  const std::span<const char* const> arguments(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  const dbupdate::Request request = dbupdate::request_from(arguments);
  if (request == dbupdate::Request::run) {
    start_libraries();
    return dbupdate::run(dbupdate::system_parts(feed_limits, roots));
  }
  if (request == dbupdate::Request::check) {
    start_libraries();
    return dbupdate::check(dbupdate::system_parts(feed_limits, roots), dbupdate::print_check_line);
  }
  if (request == dbupdate::Request::misuse) {
    (void)console::write_all(STDERR_FILENO, dbupdate::misuse_text(arguments));
    return dbupdate::kMisuseStatus;
  }
  const auto text = request == dbupdate::Request::help ? dbupdate::usage_text() : dbupdate::version_text();
  if (auto written = dbupdate::write_to_standard_output(text); !written) {
    dbupdate::console::fatal_stop(written.error().text);
  }
  return 0;
}

}  // namespace dbupdate
