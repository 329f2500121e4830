// SPDX-License-Identifier: Apache-2.0
#include "console/stream_kind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "console/terminal.h"

namespace dbupdate::console {

namespace {

// A run of decimal digits only: from_chars alone would take a leading "-"
// for an unsigned type as a failure but would stop quietly at a "+" or a
// blank, which must not pass either.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<JournalStreamId> inherited_journal_stream() noexcept {
  static const std::optional<JournalStreamId> inherited = [] {
    const char* text = std::getenv("JOURNAL_STREAM");
    return text != nullptr ? parse_journal_stream(text) : std::nullopt;
  }();
  return inherited;
}

}  // namespace

std::optional<JournalStreamId> parse_journal_stream(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto device = parse_decimal(text.substr(0, colon));
  const auto inode = parse_decimal(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return JournalStreamId{*device, *inode};
}

StreamKind stream_kind(int fd, std::optional<JournalStreamId> journal) noexcept {
  if (is_terminal(fd)) return StreamKind::terminal;
  struct stat status{};
  if (journal && ::fstat(fd, &status) == 0 &&
      JournalStreamId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} ==
          *journal) {
    return StreamKind::journal;
  }
  return StreamKind::other;
}

StreamKind stream_kind(int fd) noexcept { return stream_kind(fd, inherited_journal_stream()); }

const StandardStreams& standard_streams() noexcept {
  static const StandardStreams streams{stream_kind(STDOUT_FILENO), stream_kind(STDERR_FILENO)};
  return streams;
}

std::string_view journal_prefix_on_standard_error(std::string_view prefix) noexcept {
  return standard_streams().error == StreamKind::journal ? prefix : std::string_view{};
}

}  // namespace dbupdate::console
