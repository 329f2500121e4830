// SPDX-License-Identifier: Apache-2.0
#include "base/outside_text.h"

#include <cstdint>

#include "base/number_text.h"
#include "base/utf8.h"

namespace dbupdate::base {

void append_control_escape(std::string& out, char32_t code_point) {
  switch (code_point) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (code_point < 0x80) {
        out += "\\x";
        append_hex(out, code_point, 2);
      } else {
        out += "\\u";
        append_hex(out, code_point, 4);
      }
  }
}

std::string escape_outside_text(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t shown_limit = text.size() > limit ? limit : text.size();
  out.reserve(shown_limit + 16);
  std::size_t i = 0;
  while (i < shown_limit) {
    const auto [length, code_point] = decode_utf8(text.substr(i));
    // A sequence that would straddle the limit is cut with the rest.
    if (length != 0 && i + length > shown_limit) break;
    if (length == 0) {
      out += "\\x";
      append_hex(out, static_cast<std::uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    if (is_control(code_point)) {
      append_control_escape(out, code_point);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (i < text.size()) {
    out += "... [";
    append_decimal(out, static_cast<std::uint64_t>(text.size() - i));
    out += " more bytes]";
  }
  return out;
}

}  // namespace dbupdate::base
