// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbupdate::base {

// The magnitude of `value` as unsigned, so that the most negative value
// gives 2^63 instead of overflowing.
constexpr std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Appends `value` in decimal, with a leading "-" when negative.
void append_decimal(std::string& out, std::int64_t value);
void append_decimal(std::string& out, std::uint64_t value);

// Appends the low `digits` hexadecimal digits of `value`, lower case.
void append_hex(std::string& out, std::uint32_t value, int digits);

// Appends a whole number of seconds as hours, minutes and seconds, leaving
// out leading units that are zero: "45", "1m5", "2h0m7". Then `fraction`
// (e.g. ".25", or nothing) and "s": "1h0m0.5s".
void append_hours_minutes_seconds(std::string& out, std::uint64_t seconds, std::string_view fraction = {});

}  // namespace dbupdate::base
