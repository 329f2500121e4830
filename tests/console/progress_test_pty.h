// SPDX-License-Identifier: Apache-2.0
#pragma once

// A pseudo-terminal pair for tests: the bar writes to the terminal end, the
// test reads what arrived from the controller end.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace dbupdate::console::testing_pty {

class PseudoTerminal {
 public:
  PseudoTerminal() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) return;
    const char* name = ::ptsname(controller_);
    if (name == nullptr) return;
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) return;
    // Raw, so that a line feed arrives as it was written rather than as CR LF.
    termios attributes{};
    ::tcgetattr(terminal_, &attributes);
    ::cfmakeraw(&attributes);
    ::tcsetattr(terminal_, TCSANOW, &attributes);
  }
  ~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (controller_ >= 0) ::close(controller_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return controller_ >= 0 && terminal_ >= 0; }
  int terminal() const { return terminal_; }
  int controller() const { return controller_; }

  bool set_columns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    return ::ioctl(terminal_, TIOCSWINSZ, &size) == 0;
  }

  // Everything written to the terminal end so far.
  std::string drain() {
    std::string out;
    char buffer[4096];
    pollfd ready{controller_, POLLIN, 0};
    while (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN)) {
      ssize_t n = ::read(controller_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

}  // namespace dbupdate::console::testing_pty
