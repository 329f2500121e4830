// SPDX-License-Identifier: Apache-2.0
#pragma once

// Clock readings and the two dated text forms of the run: the run timestamp
// (DD-MM-YYYY HH:MM:SS) and the stamp of the fatal and log lines
// (YYYY/MM/DD HH:MM:SS). Both use the local zone, resolved once per process
// at its first use (TZ when set, empty TZ meaning UTC, else the system's).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbupdate::console {

// A wall-clock instant together with a monotonic reading; elapsed times are
// taken from the monotonic part only, so a clock change does not alter them.
struct ClockReading {
  std::int64_t wall_seconds = 0;  // since the Unix epoch; the fraction is dropped
  std::int64_t monotonic_ns = 0;
};

// Calendar fields of a wall-clock second in the local zone.
struct CalendarTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

ClockReading read_clock();

// Calendar fields of `wall_seconds` in the local zone (UTC if none loads).
CalendarTime local_calendar(std::int64_t wall_seconds);

// "DD-MM-YYYY HH:MM:SS".
std::string run_timestamp(const CalendarTime& time);
std::string run_timestamp(const ClockReading& reading);

// "YYYY/MM/DD HH:MM:SS" held in place, so that a stop for lack of memory can
// build it.
struct StampText {
  char bytes[32];
  std::size_t size;
  std::string_view view() const { return {bytes, size}; }
};

// "YYYY/MM/DD HH:MM:SS", the stamp of the fatal line and of client log lines.
std::string dated_stamp(const CalendarTime& time);
// The same stamp built in place; allocates nothing.
StampText dated_stamp_in_place(const CalendarTime& time) noexcept;
// The stamp of the current moment.
std::string dated_stamp_now();

// `end` minus `start` on the monotonic clock, in nanoseconds.
std::int64_t elapsed_between(const ClockReading& start, const ClockReading& end);

}  // namespace dbupdate::console
