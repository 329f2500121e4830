#include "console/fatal.h"

#include <unistd.h>

#include "console/print.h"

namespace dbupdate::console {

std::string fatal_line(const CalendarTime& time, std::string_view message) {
  std::string line = dated_stamp(time);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal_stop(std::string_view message) {
  write_all(STDERR_FILENO, fatal_line(local_calendar(read_clock().wall_seconds), message));
  ::_exit(1);
}

}  // namespace dbupdate::console
