// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "console/clock.h"

namespace dbupdate::console {

// The fatal line: "YYYY/MM/DD HH:MM:SS " + message, plus a line feed unless
// the message already ends with one.
std::string fatal_line(const CalendarTime& time, std::string_view message);

// Writes the fatal line, dated now, to standard error in one write and ends
// the process at once with status 1: no destructor, release action or
// progress-bar finish runs. Allocates nothing, so it also serves when memory
// has run out. `detail`, when given, follows `message` directly. When
// standard error is the journal, the line starts with "<3>", the prefix of
// priority err.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view detail = {}) noexcept;

}  // namespace dbupdate::console
