// SPDX-License-Identifier: Apache-2.0
#pragma once

// The text of one progress redraw, as pure functions of what the redraw saw,
// so that every form of the line can be checked without a clock or a terminal.
//
// The line is five elements joined by single spaces:
//   counters  bar  percent  speed  time
// e.g. "180 / 345 [------------->____________] 52.17% 12 p/s ETA 13s".
// The bar takes whatever cells the other four leave of the width.

#include <cstdint>
#include <string>
#include <string_view>

#include "console/stream_kind.h"

namespace dbupdate::console {

struct ProgressState {
  int width = 0;                    // W, the terminal's columns
  std::int64_t total = 0;           // t, the feed size; may be 0 or negative
  std::int64_t count = 0;           // c, domains done so far
  double speed = 0;                 // v, smoothed items per second; 0 = not known
  bool finished = false;            // the bar has been finished
  std::int64_t elapsed_ns = 0;      // since start; shown only once finished
};

// The progress line: exactly `state.width` characters (empty for width 0 or
// less), cut at the width when the bar has no room.
std::string progress_line(const ProgressState& state);

// The time element of a finished line: the elapsed time rounded to 100 ms
// under 9.95 s ("0s", "100ms", "1.0s" to "9.9s") and to whole seconds above
// ("45s", "1m5s", "2h0m3s").
std::string finished_elapsed_text(std::int64_t elapsed_ns);

// A whole number of seconds as hours, minutes and seconds, leading zero
// units left out and inner ones kept: "0s", "45s", "1m5s", "2h0m3s", "-3s".
std::string whole_seconds_text(std::int64_t seconds);

// A redraw while the bar runs, or the last one, when it is finished.
enum class Redraw { running, last };

// The bytes one redraw writes to a stream of `kind`. A terminal gets a
// carriage return, the line, spaces up to `width` and, on the last redraw,
// a line feed; the journal, which keeps whole lines only, the line and a
// line feed (nothing for an empty line); anything else the bare line.
std::string redraw_bytes(std::string_view line, int width, StreamKind kind, Redraw redraw);

}  // namespace dbupdate::console
