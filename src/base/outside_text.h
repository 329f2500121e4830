// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbupdate::base {

// The most bytes of a peer's text that reach the terminal; the rest is
// replaced by a cut mark that says how much was left out.
inline constexpr std::size_t kOutsideTextLimit = 1024;

// Text that a peer chose (a server's error message, plugin name or version, a
// header value), made safe to write to a terminal: valid UTF-8 passes as it
// is, except that C0 controls, DEL and the C1 controls are written as escapes
// (\n, \t, ..., \x1b, \x7f, \u009b), as is every byte that is not part of a
// valid UTF-8 sequence (\xNN). At most `limit` bytes of `text` are shown;
// longer text ends in "... [N more bytes]".
std::string escape_outside_text(std::string_view text, std::size_t limit = kOutsideTextLimit);

// True for the code points that never reach a terminal raw: C0, DEL and C1.
constexpr bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
}

// Appends the escape of a control code point (see is_control): \a \b \f \n
// \r \t \v by name, other C0 controls and DEL as \xNN, C1 controls as
// \u00NN.
void append_control_escape(std::string& out, char32_t code_point);

}  // namespace dbupdate::base
