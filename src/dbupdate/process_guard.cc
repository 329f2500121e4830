// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/process_guard.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <new>

#include "console/fatal.h"

namespace dbupdate {

namespace {

// A closed 0, 1 or 2 would be taken by the next file or socket the job
// opens (the .env file, the MySQL connection), and console text would then
// go there. Each closed one is pointed at /dev/null, or failing that at a
// descriptor that refuses writes.
void fill_closed_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened < 0) ::_exit(1);  // nothing safe to run with
    if (opened != fd) {
      // Lower descriptors are open by now, so this does not happen; kept
      // for safety all the same.
      if (::dup2(opened, fd) < 0) ::_exit(1);
      ::close(opened);
    }
  }
}

// Runs from the executable's pre-initialisation array: before the
// initialisers of every shared library and of every translation unit, some
// of which open descriptors (the controlling terminal is opened during
// static initialisation).
void start_guard(int, char**, char**) {
  fill_closed_standard_descriptors();
  // A reader that stops early (`dbupdate | head -1`) must not end the run
  // halfway: console writes then fail with EPIPE, and their outcome is not
  // examined.
  std::signal(SIGPIPE, SIG_IGN);
  // No core file and no ptrace by the same user: the process holds the
  // database and proxy passwords.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const start_guard_entry)(int, char**, char**) = start_guard;

void stop_for_memory() { console::fatal_stop("out of memory"); }

void stop_for_escaped_exception() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      console::fatal_stop("out of memory");
    } catch (const std::exception& e) {
      console::fatal_stop("internal error: ", e.what());
    } catch (...) {
    }
  }
  console::fatal_stop("internal error: unexpected termination");
}

}  // namespace

void install_failure_stops() {
  std::set_new_handler(stop_for_memory);
  std::set_terminate(stop_for_escaped_exception);
}

}  // namespace dbupdate
