// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bytes as lower-case hex, for comparing digests with fixtures, and back.

#include <string>
#include <string_view>

namespace dbupdate::store::test {

inline std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The bytes that `hex` spells (pairs of hex digits; nothing else in it).
inline std::string bytes_of_hex(std::string_view hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace dbupdate::store::test
