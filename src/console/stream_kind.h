// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who reads a standard stream: a person at a terminal, the systemd journal,
// or anything else (a pipe, a file). The one place that tells them apart;
// the prints, the fatal line, the client's log lines and the progress bar
// ask here and shape their bytes accordingly.
//
// The journal keeps one record per line and shows a record with an escape
// byte as "[N blob data]"; a line that begins with "<N>" (N from 0 to 7) is
// logged at syslog priority N with the prefix taken off, every other line
// at the stream's own priority (6, info, for a service's output). The
// service manager says which stream is the journal by setting
// JOURNAL_STREAM to its "DEVICE:INODE" in decimal; it sets the variable also
// when only standard error goes there, so each descriptor is compared on
// its own.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dbupdate::console {

enum class StreamKind { terminal, journal, other };

// The device and inode of the journal's stream, as JOURNAL_STREAM gives them.
struct JournalStreamId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const JournalStreamId&, const JournalStreamId&) = default;
};

// "DEVICE:INODE", each a non-empty run of decimal digits that fits in 64
// bits and nothing else around them; nullopt for any other text, which then
// names no journal.
std::optional<JournalStreamId> parse_journal_stream(std::string_view text) noexcept;

// A terminal when a terminal-attributes query on `fd` succeeds; the journal
// when fstat gives `journal`'s device and inode; otherwise other. A
// terminal comes first, so that whatever JOURNAL_STREAM says, a person at a
// terminal gets the terminal's bytes.
StreamKind stream_kind(int fd, std::optional<JournalStreamId> journal) noexcept;

// As above, against JOURNAL_STREAM as the process inherited it (read once,
// at the first call: a variable that the .env file sets later names no
// journal).
StreamKind stream_kind(int fd) noexcept;

// The kinds of standard output and standard error, decided once, at the
// first call (the job makes it before anything is written). Allocates
// nothing, so the fatal stop may ask it when memory has run out.
struct StandardStreams {
  StreamKind output = StreamKind::other;
  StreamKind error = StreamKind::other;
};
const StandardStreams& standard_streams() noexcept;

// The stream priority prefixes the job writes on the journal: the fatal
// line at priority 3 (err), the MySQL client's own log lines at 4
// (warning). The step messages and the progress lines carry none and are
// logged at the stream's priority, 6 (info).
inline constexpr std::string_view kJournalErrorPrefix = "<3>";
inline constexpr std::string_view kJournalWarningPrefix = "<4>";

// `prefix` when standard error is the journal, else nothing.
std::string_view journal_prefix_on_standard_error(std::string_view prefix) noexcept;

}  // namespace dbupdate::console
