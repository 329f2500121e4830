// SPDX-License-Identifier: Apache-2.0
#include "console/log_line.h"

#include <unistd.h>

#include "console/clock.h"
#include "console/print.h"
#include "console/stream_kind.h"

namespace dbupdate::console {

std::string log_line_text(std::string_view prefix, std::string_view stamp, std::string_view message,
                          const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.append(prefix).append(" ").append(stamp).append(" ").append(file).append(":");
  line.append(std::to_string(where.line())).append(": ").append(message).append("\n");
  return line;
}

void log_line(std::string_view prefix, std::string_view message, const std::source_location& where) {
  // A client's log line reports a fault that the run may well get past (a
  // statement retried on a new connection), hence warning, not err.
  std::string line(journal_prefix_on_standard_error(kJournalWarningPrefix));
  line.append(log_line_text(prefix, dated_stamp_now(), message, where));
  write_all(STDERR_FILENO, line);
}

}  // namespace dbupdate::console
