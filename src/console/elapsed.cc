#include "console/elapsed.h"

#include <string_view>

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
  // The magnitude as unsigned, so that the most negative value gives 2^63.
  std::uint64_t u = nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                    : static_cast<std::uint64_t>(nanoseconds);
  if (u == 0) return "0s";

  std::string out;
  if (nanoseconds < 0) out.push_back('-');

  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out.append(std::to_string(u));
      out.append("ns");
    } else if (u < 1'000'000) {
      out.append(std::to_string(u / 1'000));
      append_fraction(out, u % 1'000, 3);
      out.append("\u00b5s");
    } else {
      out.append(std::to_string(u / 1'000'000));
      append_fraction(out, u % 1'000'000, 6);
      out.append("ms");
    }
    return out;
  }

  std::uint64_t s = u / 1'000'000'000;
  if (s >= 3600) {
    out.append(std::to_string(s / 3600));
    out.push_back('h');
  }
  if (s >= 60) {
    out.append(std::to_string((s / 60) % 60));
    out.push_back('m');
  }
  out.append(std::to_string(s % 60));
  append_fraction(out, u % 1'000'000'000, 9);
  out.push_back('s');
  return out;
}

}  // namespace dbupdate::console
