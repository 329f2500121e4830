// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbupdate::base {

// One character read from the start of a byte string.
struct Utf8Char {
  std::size_t length;  // bytes taken: 1 to 4, or 0 when no valid character starts there
  char32_t code_point;
};

// The UTF-8 character at the start of `text`, strictly: overlong forms,
// surrogates, values past U+10FFFF and sequences cut short by the end of
// `text` are not characters and give length 0, as does empty `text`. Callers
// choose their own policy for an invalid byte (replace it, escape it, reject
// it); this decoder never guesses.
constexpr Utf8Char decode_utf8(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {length, value};
}

// Appends the UTF-8 form of `code_point` (which must be a Unicode scalar
// value) to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace dbupdate::base
