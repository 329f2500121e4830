// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bytes as lower-case hex, for comparing digests with fixtures.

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

}  // namespace dbupdate::store::test
