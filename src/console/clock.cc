// SPDX-License-Identifier: Apache-2.0
#include "console/clock.h"

#include <time.h>

#include <cstdio>
#include <mutex>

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

}  // namespace

ClockReading read_clock() {
  timespec wall{};
  timespec mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  // The wall clock's fraction is dropped: 999 ms past a second shows that second.
  return ClockReading{static_cast<std::int64_t>(wall.tv_sec),
                      static_cast<std::int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec};
}

CalendarTime local_calendar(std::int64_t wall_seconds) {
  // The zone is resolved once, at the first use, which in a run comes after
  // the .env load, so a TZ from the file applies. glibc reads TZ in tzset and
  // treats an empty TZ as UTC, and falls back to UTC when no zone loads.
  static std::once_flag zone_resolved;
  std::call_once(zone_resolved, [] { tzset(); });

  time_t t = static_cast<time_t>(wall_seconds);
  tm fields{};
  if (localtime_r(&t, &fields) == nullptr) gmtime_r(&t, &fields);
  return CalendarTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                      fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

std::string run_timestamp(const CalendarTime& time) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", time.day, time.month, time.year, time.hour,
                        time.minute, time.second);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string run_timestamp(const ClockReading& reading) { return run_timestamp(local_calendar(reading.wall_seconds)); }

StampText dated_stamp_in_place(const CalendarTime& time) noexcept {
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

std::string dated_stamp(const CalendarTime& time) { return std::string(dated_stamp_in_place(time).view()); }

std::string dated_stamp_now() { return dated_stamp(local_calendar(read_clock().wall_seconds)); }

std::int64_t elapsed_between(const ClockReading& start, const ClockReading& end) {
  return end.monotonic_ns - start.monotonic_ns;
}

}  // namespace dbupdate::console
