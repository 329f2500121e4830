// SPDX-License-Identifier: Apache-2.0
#include "base/number_text.h"

#include <charconv>

namespace dbupdate::base {

namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];  // holds any 64-bit integer with its sign
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

void append_decimal(std::string& out, std::int64_t value) { append_integer(out, value); }
void append_decimal(std::string& out, std::uint64_t value) { append_integer(out, value); }

void append_hours_minutes_seconds(std::string& out, std::uint64_t seconds, std::string_view fraction) {
  if (seconds >= 3600) {
    append_decimal(out, seconds / 3600);
    out.push_back('h');
  }
  if (seconds >= 60) {
    append_decimal(out, (seconds / 60) % 60);
    out.push_back('m');
  }
  append_decimal(out, seconds % 60);
  out.append(fraction);
  out.push_back('s');
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace dbupdate::base
