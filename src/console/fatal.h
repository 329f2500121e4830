#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "console/clock.h"

namespace dbupdate::console {

// "YYYY/MM/DD HH:MM:SS" held in place, so that a stop for lack of memory can
// build it.
struct StampText {
  char bytes[32];
  std::size_t size;
  std::string_view view() const { return {bytes, size}; }
};

// The stamp of the fatal line for `time`; allocates nothing.
StampText fatal_stamp(const CalendarTime& time) noexcept;

// The fatal line: "YYYY/MM/DD HH:MM:SS " + message, plus a line feed unless
// the message already ends with one.
std::string fatal_line(const CalendarTime& time, std::string_view message);

// Writes the fatal line, dated now, to standard error in one write and ends
// the process at once with status 1: no destructor, release action or
// progress-bar finish runs. Allocates nothing, so it also serves when memory
// has run out. `detail`, when given, follows `message` directly.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view detail = {}) noexcept;

}  // namespace dbupdate::console
