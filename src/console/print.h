#pragma once

// The job's writes to standard output and standard error. Every message is
// built whole in memory and handed to the kernel in one write(2), so nothing
// waits in a buffer when the process ends, also at a fatal stop.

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

// ESC [2J: erase the whole screen, cursor left where it is.
inline constexpr std::string_view kClearScreen = "\x1b[2J";

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR.
// The outcome is deliberately not examined; SIGPIPE is ignored for the whole
// process, so a pipe whose reader has gone just fails the write.
void write_all(int fd, std::string_view bytes) noexcept;

// `text` to standard output, unchanged.
void raw_print(std::string_view text);

// The operands joined by single spaces, then a line feed, to standard output.
void line_print(std::initializer_list<Operand> operands);
std::string line_text(std::initializer_list<Operand> operands);

// `format` with its one "%d" replaced by `value` in decimal, to standard output.
void formatted_print(std::string_view format, std::int64_t value);
std::string formatted_text(std::string_view format, std::int64_t value);

}  // namespace dbupdate::console
