// SPDX-License-Identifier: Apache-2.0
#include "console/elapsed.h"

#include <string_view>

#include "base/number_text.h"

namespace dbupdate::console {

namespace {

// Appends "." and the `precision` fraction digits of `fraction`, trailing
// zeros dropped; nothing at all when every digit is zero.
void append_fraction(std::string& out, std::uint64_t fraction, int precision) {
  char digits[9];
  for (int i = precision - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int kept = precision;
  while (kept > 0 && digits[kept - 1] == '0') --kept;
  if (kept == 0) return;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(kept));
}

}  // namespace

std::string elapsed_text(std::int64_t nanoseconds) {
  const std::uint64_t u = base::magnitude(nanoseconds);
  if (u == 0) return "0s";

  std::string out;
  if (nanoseconds < 0) out.push_back('-');

  if (u < 1'000'000'000) {
    if (u < 1'000) {
      base::append_decimal(out, u);
      out.append("ns");
    } else if (u < 1'000'000) {
      base::append_decimal(out, u / 1'000);
      append_fraction(out, u % 1'000, 3);
      out.append("\u00b5s");
    } else {
      base::append_decimal(out, u / 1'000'000);
      append_fraction(out, u % 1'000'000, 6);
      out.append("ms");
    }
    return out;
  }

  std::string fraction;
  append_fraction(fraction, u % 1'000'000'000, 9);
  base::append_hours_minutes_seconds(out, u / 1'000'000'000, fraction);
  return out;
}

}  // namespace dbupdate::console
