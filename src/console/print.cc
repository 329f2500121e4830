// SPDX-License-Identifier: Apache-2.0
#include "console/print.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/number_text.h"
#include "console/elapsed.h"
#include "console/stream_kind.h"

namespace dbupdate::console {

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

void append_operand(std::string& out, const Operand& operand) {
  if (auto* text = std::get_if<std::string_view>(&operand)) {
    out.append(*text);
  } else if (auto* integer = std::get_if<std::int64_t>(&operand)) {
    base::append_decimal(out, *integer);
  } else {
    out.append(elapsed_text(std::get<Duration>(operand).nanoseconds));
  }
}

void append_magnitude(std::string& out, Uint128 value) {
  char digits[40];  // 2^128 - 1 has 39 decimal digits
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(first, std::end(digits));
}

}  // namespace

void raw_print(std::string_view text) { write_all(STDOUT_FILENO, text); }

void clear_screen() {
  if (standard_streams().output != StreamKind::journal) raw_print(kClearScreen);
}

std::string line_text(std::initializer_list<Operand> operands) {
  std::string out;
  bool first = true;
  for (const Operand& operand : operands) {
    if (!first) out.push_back(' ');
    first = false;
    append_operand(out, operand);
  }
  out.push_back('\n');
  return out;
}

void line_print(std::initializer_list<Operand> operands) { write_all(STDOUT_FILENO, line_text(operands)); }

std::string formatted_text(std::string_view format, FormattedInteger value) {
  std::string out;
  std::size_t at = format.find("%d");
  if (at == std::string_view::npos) return std::string(format);
  out.append(format.substr(0, at));
  if (value.negative()) out.push_back('-');
  append_magnitude(out, value.magnitude());
  out.append(format.substr(at + 2));
  return out;
}

void formatted_print(std::string_view format, FormattedInteger value) {
  write_all(STDOUT_FILENO, formatted_text(format, value));
}

}  // namespace dbupdate::console
