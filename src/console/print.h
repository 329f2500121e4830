// SPDX-License-Identifier: Apache-2.0
#pragma once

// The job's writes to standard output and standard error. Every message is
// built whole in memory and handed to the kernel in one write(2), so nothing
// waits in a buffer when the process ends, also at a fatal stop.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace dbupdate::console {

// A signed count of nanoseconds, written as its elapsed-time text.
struct Duration {
  std::int64_t nanoseconds;
};

// One operand of a line print: a text, a signed integer or a duration.
using Operand = std::variant<std::string_view, std::int64_t, Duration>;

// An unsigned 128-bit integer: wide enough for the sum of any number of
// 64-bit counts that a process can add up one by one.
__extension__ typedef unsigned __int128 Uint128;

// The integer of a formatted print: a signed 64-bit value, a count that a
// server sent as unsigned 64-bit, or a 128-bit total of such counts. Each is
// written exactly as the number it is, never wrapped to a negative.
class FormattedInteger {
 public:
  // Implicit, so that a call passes its count as it is.
  template <std::integral Integer>
  constexpr FormattedInteger(Integer value)
      : negative_(value < 0),
        magnitude_(value < 0 ? Uint128{0} - static_cast<Uint128>(value) : static_cast<Uint128>(value)) {}
  constexpr FormattedInteger(Uint128 value) : magnitude_(value) {}

  constexpr bool negative() const { return negative_; }
  constexpr Uint128 magnitude() const { return magnitude_; }

 private:
  bool negative_ = false;
  Uint128 magnitude_ = 0;
};

// ESC [2J: erase the whole screen, cursor left where it is.
inline constexpr std::string_view kClearScreen = "\x1b[2J";

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR.
// Returns 0 once every byte is out, else the errno of the write that failed
// (EIO for one that took nothing). The console's own writes deliberately
// leave it unexamined; SIGPIPE is ignored for the whole process, so a pipe
// whose reader has gone just fails the write.
int write_all(int fd, std::string_view bytes) noexcept;

// `text` to standard output, unchanged.
void raw_print(std::string_view text);

// The clear-screen sequence to standard output by a raw print, unless
// standard output is the journal: there the escape byte would turn the
// record it starts into "[N blob data]" and clears no screen.
void clear_screen();

// The operands joined by single spaces, then a line feed, to standard output.
void line_print(std::initializer_list<Operand> operands);
std::string line_text(std::initializer_list<Operand> operands);

// `format` with its one "%d" replaced by `value` in decimal, with a leading
// "-" when negative, to standard output.
void formatted_print(std::string_view format, FormattedInteger value);
std::string formatted_text(std::string_view format, FormattedInteger value);

}  // namespace dbupdate::console
