// SPDX-License-Identifier: Apache-2.0
#include "console/stream_kind.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "progress_test_pty.h"

namespace dbupdate::console {
namespace {

TEST(JournalStream, TakesTwoDecimalNumbersAroundOneColonAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<JournalStreamId> id;
  };
  const Case cases[] = {
      {"64769:3518211", JournalStreamId{64769, 3518211}},
      {"0:0", JournalStreamId{0, 0}},
      {"007:08", JournalStreamId{7, 8}},
      {"18446744073709551615:18446744073709551615", JournalStreamId{UINT64_MAX, UINT64_MAX}},
      // Past 64 bits: must not wrap round to a small number that a real
      // descriptor could have.
      {"18446744073709551616:5", std::nullopt},
      {"5:18446744073709551621", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"12", std::nullopt},
      {"12:", std::nullopt},
      {":34", std::nullopt},
      {"12:34x", std::nullopt},
      {"12:34:56", std::nullopt},
      {" 12:34", std::nullopt},
      {"12:34\n", std::nullopt},
      {"+12:34", std::nullopt},
      {"12:-34", std::nullopt},
      {"0x1f:34", std::nullopt},
      {std::string("12\0:34", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_journal_stream(c.text), c.id) << '"' << c.text << '"';
  }
}

JournalStreamId id_of(int fd) {
  struct stat status{};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

TEST(StreamKind, TheJournalIsTheDescriptorWithItsDeviceAndInode) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const JournalStreamId journal = id_of(ends[0]);
  EXPECT_EQ(stream_kind(ends[0], journal), StreamKind::journal);
  EXPECT_EQ(stream_kind(ends[1], journal), StreamKind::other);  // the other end: another inode
  EXPECT_EQ(stream_kind(ends[0], JournalStreamId{journal.device + 1, journal.inode}), StreamKind::other);
  EXPECT_EQ(stream_kind(ends[0], std::nullopt), StreamKind::other);
  EXPECT_EQ(stream_kind(-1, journal), StreamKind::other);
  ::close(ends[0]);
  ::close(ends[1]);

  // A terminal stays a terminal even when JOURNAL_STREAM names it.
  testing_pty::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(stream_kind(pty.terminal(), id_of(pty.terminal())), StreamKind::terminal);
  EXPECT_EQ(stream_kind(pty.terminal(), std::nullopt), StreamKind::terminal);
}

}  // namespace
}  // namespace dbupdate::console
