#include "base/outside_text.h"

#include <cstdint>

namespace dbupdate::base {

namespace {

void append_hex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at the start of `s` (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t sequence_length(std::string_view s, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string escape_outside_text(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t shown_limit = text.size() > limit ? limit : text.size();
  out.reserve(shown_limit + 16);
  std::size_t i = 0;
  while (i < shown_limit) {
    char32_t code_point = 0;
    const std::size_t length = sequence_length(text.substr(i), code_point);
    // A sequence that would straddle the limit is cut with the rest.
    if (length != 0 && i + length > shown_limit) break;
    if (length == 0) {
      out += "\\x";
      append_hex(out, static_cast<std::uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    if (code_point < 0x20 || code_point == 0x7F) {
      switch (code_point) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          append_hex(out, code_point, 2);
      }
    } else if (code_point >= 0x80 && code_point < 0xA0) {
      out += "\\u";
      append_hex(out, code_point, 4);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (i < text.size()) {
    out += "... [";
    out += std::to_string(text.size() - i);
    out += " more bytes]";
  }
  return out;
}

}  // namespace dbupdate::base
