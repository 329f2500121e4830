// SPDX-License-Identifier: Apache-2.0
#include "console/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "console/stream_kind.h"

namespace dbupdate::console {

namespace {

// Writes every byte of `parts` with writev, continuing after partial writes
// and EINTR; the outcome is not examined.
void write_parts(int fd, iovec* parts, int count) noexcept {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

iovec part(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

std::string fatal_line(const CalendarTime& time, std::string_view message) {
  std::string line = dated_stamp(time);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal_stop(std::string_view message, std::string_view detail) noexcept {
  const StampText stamp = dated_stamp_in_place(local_calendar(read_clock().wall_seconds));
  const std::string_view last = detail.empty() ? message : detail;
  const bool ends_line = !last.empty() && last.back() == '\n';
  // On the journal the prefix makes the line a record of priority err. Every
  // other line the job writes there ends with its line feed (the progress
  // bar writes whole lines on the journal), so the prefix starts a record.
  const std::string_view priority = journal_prefix_on_standard_error(kJournalErrorPrefix);
  iovec parts[] = {part(priority), part(stamp.view()), part(" "),
                   part(message),  part(detail),       part(ends_line ? "" : "\n")};
  write_parts(STDERR_FILENO, parts, 6);
  ::_exit(1);
}

}  // namespace dbupdate::console
