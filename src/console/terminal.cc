// SPDX-License-Identifier: Apache-2.0
#include "console/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace dbupdate::console {

namespace {

int open_controlling_terminal() noexcept {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return fd >= 0 ? fd : STDIN_FILENO;
}

// Opened during static initialisation, before main, and kept for the life of
// the process. It is never closed: a refresher thread may still be asking for
// the width while the process ends, and must not hit a reused descriptor.
const int controlling_terminal = open_controlling_terminal();

}  // namespace

bool is_terminal(int fd) noexcept {
  termios attributes{};
  return ::tcgetattr(fd, &attributes) == 0;
}

int columns_of(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return kFallbackColumns;
  return size.ws_col;
}

int controlling_terminal_columns() noexcept { return columns_of(controlling_terminal); }

}  // namespace dbupdate::console
