#include "console/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace dbupdate::console {

namespace {

// Writes `value` as at least `width` digits, zero-padded, at `out`; returns
// the position after them. A negative value takes its sign within the width,
// as printf's %0*d does.
char* put_padded(char* out, int value, int width) {
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    *out++ = '-';
    --width;
  }
  for (int i = count; i < width; ++i) *out++ = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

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

StampText fatal_stamp(const CalendarTime& time) noexcept {
  StampText stamp{};
  char* out = stamp.bytes;
  out = put_padded(out, time.year, 4);
  *out++ = '/';
  out = put_padded(out, time.month, 2);
  *out++ = '/';
  out = put_padded(out, time.day, 2);
  *out++ = ' ';
  out = put_padded(out, time.hour, 2);
  *out++ = ':';
  out = put_padded(out, time.minute, 2);
  *out++ = ':';
  out = put_padded(out, time.second, 2);
  stamp.size = static_cast<std::size_t>(out - stamp.bytes);
  return stamp;
}

std::string fatal_line(const CalendarTime& time, std::string_view message) {
  std::string line(fatal_stamp(time).view());
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal_stop(std::string_view message, std::string_view detail) noexcept {
  const StampText stamp = fatal_stamp(local_calendar(read_clock().wall_seconds));
  const std::string_view last = detail.empty() ? message : detail;
  const bool ends_line = !last.empty() && last.back() == '\n';
  iovec parts[] = {part(stamp.view()), part(" "), part(message), part(detail), part(ends_line ? "" : "\n")};
  write_parts(STDERR_FILENO, parts, 5);
  ::_exit(1);
}

}  // namespace dbupdate::console
