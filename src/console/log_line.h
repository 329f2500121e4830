// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace dbupdate::console {

// A library's own log line on standard error:
// "<prefix> YYYY/MM/DD HH:MM:SS <file>:<line>: <message>\n", written in one
// write. `prefix` names the component, such as "[mysql]". On the journal
// the line starts with "<4>", the prefix of priority warning.
std::string log_line_text(std::string_view prefix, std::string_view stamp, std::string_view message,
                          const std::source_location& where);
void log_line(std::string_view prefix, std::string_view message,
              const std::source_location& where = std::source_location::current());

}  // namespace dbupdate::console
