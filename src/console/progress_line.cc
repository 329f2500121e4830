// SPDX-License-Identifier: Apache-2.0
#include "console/progress_line.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/number_text.h"

namespace dbupdate::console {

namespace {

// `value` in fixed notation with `decimals` digits after the point, rounded
// to nearest as printf would.
void append_fixed(std::string& out, double value, int decimals) {
  // A double below 1.8e308 has at most 309 integer digits.
  char digits[400];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return;  // only for non-finite values, which the callers never pass
  out.append(digits, end);
}

// (t - c) / v truncated toward zero, held within the 64-bit range: a speed
// that has decayed towards zero must not turn into an out-of-range cast.
std::int64_t remaining_seconds(std::int64_t total, std::int64_t count, double speed) {
  double remaining = std::trunc((static_cast<double>(total) - static_cast<double>(count)) / speed);
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (remaining >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (remaining <= -kLimit) return -std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(remaining);
}

std::string counters_element(std::int64_t total, std::int64_t count) {
  std::string out;
  base::append_decimal(out, count);
  if (total > 0) {
    out.append(" / ");
    base::append_decimal(out, total);
  }
  return out;
}

std::string percent_element(std::int64_t total, std::int64_t count) {
  if (total <= 0) return "?%";
  std::string out;
  append_fixed(out, static_cast<double>(count) / (static_cast<double>(total) / 100), 2);
  out.push_back('%');
  return out;
}

std::string speed_element(double speed) {
  if (speed == 0) return "? p/s";
  std::string out;
  append_fixed(out, std::round(speed), 0);  // halves round up: the speed is never negative
  out.append(" p/s");
  return out;
}

std::string time_element(const ProgressState& state) {
  if (state.finished) return finished_elapsed_text(state.elapsed_ns);
  if (state.speed > 0) return "ETA " + whole_seconds_text(remaining_seconds(state.total, state.count, state.speed));
  return "?";
}

// The bar of `cells` cells (at least 1): "[", "[]", or "[" body "]".
void append_bar(std::string& out, std::int64_t cells, const ProgressState& state) {
  out.push_back('[');
  if (cells == 1) return;
  const std::int64_t body = cells - 2;

  std::uint64_t total = base::magnitude(state.total);
  const std::uint64_t count = base::magnitude(state.count);
  if (total != 0 && count > total) total = count;  // past the total: a full bar

  std::int64_t filled = 0;
  if (total > 0) {
    double fraction = static_cast<double>(count) / static_cast<double>(total);
    filled = static_cast<std::int64_t>(std::ceil(fraction * static_cast<double>(body)));
    if (filled > body) filled = body;
  }

  if (state.finished && count == total) {
    out.append(static_cast<std::size_t>(filled), '-');
  } else if (filled >= 2) {
    out.append(static_cast<std::size_t>(filled - 1), '-');
    out.push_back('>');
  } else if (filled == 1) {
    out.push_back('>');
  }
  out.append(static_cast<std::size_t>(body - filled), '_');
  out.push_back(']');
}

}  // namespace

std::string whole_seconds_text(std::int64_t seconds) {
  std::string out;
  if (seconds < 0) out.push_back('-');
  base::append_hours_minutes_seconds(out, base::magnitude(seconds));
  return out;
}

std::string finished_elapsed_text(std::int64_t elapsed_ns) {
  constexpr std::uint64_t kTenth = 100'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t u = base::magnitude(elapsed_ns);
  const std::uint64_t step = u < 9'950'000'000 ? kTenth : kSecond;
  // Rounded on the magnitude, so halves go away from zero; 2^63 + step / 2
  // still fits in 64 unsigned bits.
  const std::uint64_t steps = (u + step / 2) / step;

  std::string out;
  if (steps == 0) return "0s";
  if (elapsed_ns < 0) out.push_back('-');
  if (step == kSecond) {
    base::append_hours_minutes_seconds(out, steps);
  } else if (steps < 10) {
    base::append_decimal(out, steps * 100);
    out.append("ms");
  } else {
    base::append_decimal(out, steps / 10);
    out.push_back('.');
    base::append_decimal(out, steps % 10);
    out.push_back('s');
  }
  return out;
}

std::string progress_line(const ProgressState& state) {
  if (state.width <= 0) return {};
  const std::string counters = counters_element(state.total, state.count);
  const std::string percent = percent_element(state.total, state.count);
  const std::string speed = speed_element(state.speed);
  const std::string time = time_element(state);

  const std::int64_t width = state.width;
  const auto without_bar = static_cast<std::int64_t>(counters.size() + percent.size() + speed.size() + time.size() + 4);
  const std::int64_t bar_cells = width - without_bar;

  std::string line;
  line.reserve(static_cast<std::size_t>(bar_cells > 0 ? width : without_bar));
  line.append(counters);
  line.push_back(' ');
  if (bar_cells > 0) append_bar(line, bar_cells, state);
  line.push_back(' ');
  line.append(percent);
  line.push_back(' ');
  line.append(speed);
  line.push_back(' ');
  line.append(time);
  if (line.size() > static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width));
  return line;
}

std::string redraw_bytes(std::string_view line, int width, StreamKind kind, Redraw redraw) {
  if (kind == StreamKind::journal) return line.empty() ? std::string() : std::string(line) + '\n';
  if (kind != StreamKind::terminal) return std::string(line);
  std::string out;
  out.reserve(line.size() + static_cast<std::size_t>(width > 0 ? width : 0) + 2);
  out.push_back('\r');
  out.append(line);
  if (width > 0 && line.size() < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - line.size(), ' ');
  }
  if (redraw == Redraw::last) out.push_back('\n');
  return out;
}

}  // namespace dbupdate::console
