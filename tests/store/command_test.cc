// SPDX-License-Identifier: Apache-2.0
// The command machines driven through byte scripts: the exact packets of
// each command the job sends, the replies they read (result sets, further
// results, a split row, a LOCAL INFILE request), the replies that are out of
// step or hostile, and a failure at every step of every command; the query
// whose rows are kept, with its fields and its bound.

#include "store/mysql/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "byte_script.h"
#include "fake_server.h"

namespace dbupdate::store {
namespace {

using mysql::Channel;
using mysql::LinkState;
using testing::ByteScript;
using testing::packet;
using testing::Role;

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

constexpr std::string_view kDelete = "DELETE FROM phish;";
constexpr std::string_view kInsert = "INSERT INTO phish (Domain) VALUES (?)";

// An OK packet whose affected-rows value takes all nine bytes of its length.
std::string ok_with_rows(std::uint64_t count) {
  std::string ok = bytes({0x00, 0xFE});
  for (int i = 0; i < 8; ++i) ok.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return ok + bytes({0x00, 0x02, 0x00, 0x00, 0x00});
}

const std::string kColumnDefinition(
    "\x03"
    "def",
    4);  // its content is not read

// A result set of one column and one row `row` (a length-encoded string of
// any length, split into 16 MiB pieces as the protocol does), then EOF
// with `status`, from sequence id 1 on; the next id is left in `next`.
std::string result_set(std::string_view row, std::uint16_t status, std::uint8_t& next) {
  std::string lenenc = "\xFD";
  for (int i = 0; i < 3; ++i) lenenc.push_back(static_cast<char>((row.size() >> (8 * i)) & 0xFF));
  lenenc += row;
  std::string out = packet(1, "\x01") + packet(2, kColumnDefinition) + packet(3, testing::eof_payload());
  next = 4;
  for (std::size_t at = 0;; at += mysql::kMaxPacketPayload) {
    const std::string_view piece = std::string_view(lenenc).substr(at, mysql::kMaxPacketPayload);
    out += packet(next++, piece);
    if (piece.size() < mysql::kMaxPacketPayload) break;
  }
  return out + packet(next++, testing::eof_payload(status));
}

enum class Command { ping, query, prepared, quit };

struct CommandCase {
  std::string name;
  Command command;
  ByteScript script;
  std::string outcome;
  LinkState state = LinkState::usable;
  std::string statement = std::string(kDelete);
  bool read_no_further = false;  // a hostile reply is left unread beyond the client's bound
};

testing::MachineMaker<std::uint64_t> machine_for(const CommandCase& c) {
  return [&c](Channel& channel) -> mysql::Machine<std::uint64_t> {
    switch (c.command) {
      case Command::query: return mysql::query_machine(channel, c.statement);
      case Command::prepared: return mysql::prepared_statement_machine(channel, kInsert, "a.io");
      case Command::ping:
      case Command::quit: break;
    }
    std::abort();
  };
}

testing::MachineMaker<void> void_machine_for(const CommandCase& c) {
  return [&c](Channel& channel) {
    return c.command == Command::ping ? mysql::ping_machine(channel) : mysql::quit_machine(channel);
  };
}

testing::Played play(const CommandCase& c, testing::Injection injection = {}) {
  if (c.command == Command::ping || c.command == Command::quit) {
    return testing::play(void_machine_for(c), c.script, injection);
  }
  return testing::play(machine_for(c), c.script, injection);
}

std::vector<CommandCase> command_cases() {
  const std::string query = packet(0, "\x03" + std::string(kDelete));
  const std::string prepare = packet(0, "\x16" + std::string(kInsert));
  // PREPARE_OK: statement 7, no columns, one parameter; its definition and EOF.
  const std::string prepare_ok = packet(1, bytes({0x00, 0x07, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})) +
                                 packet(2, kColumnDefinition) + packet(3, testing::eof_payload());
  // COM_STMT_EXECUTE of statement 7: no cursor, one iteration, a NULL bitmap
  // of one byte, new parameters bound, MYSQL_TYPE_STRING, then "a.io".
  const std::string execute = packet(
      0, bytes({0x17, 0x07, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x00, 0x01, 0xFE, 0x00, 0x04, 'a', '.', 'i', 'o'}));
  const std::string stmt_close = packet(0, bytes({0x19, 0x07, 0, 0, 0}));
  std::uint8_t after_small = 0, after_split = 0;
  const std::string small_result = result_set("x", 0x0008 | 0x0002, after_small);
  const std::string split_result = result_set(std::string(0xFFFFFF + 10, 'r'), 0x0008 | 0x0002, after_split);
  std::string endless_rows = packet(1, "\x01") + packet(2, kColumnDefinition) + packet(3, testing::eof_payload());
  // Far more than the client reads: it stops at the bound.
  for (int i = 4; i < 4 + 300000; ++i) endless_rows += packet(static_cast<std::uint8_t>(i), "\x01x");
  return {
      {"ping", Command::ping,
       ByteScript().expect_write(packet(0, "\x0e")).expect_read(packet(1, testing::ok_payload())), "ok"},
      {"a statement and its OK", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, testing::ok_payload(5))), "ok 5"},
      {"affected rows of 63 bits", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, ok_with_rows(0x7FFFFFFFFFFFFFFF))),
       "ok 9223372036854775807"},
      {"affected rows of 64 bits", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, ok_with_rows(~std::uint64_t{0}))),
       "ok 18446744073709551615"},
      {"rows and a further result, dropped but the first OK", Command::query,
       ByteScript()
           .expect_write(query)
           .expect_read(small_result)
           .expect_read(packet(after_small, testing::ok_payload(1))),
       "ok 0"},
      {"a row of more than 16 MiB, split", Command::query,
       ByteScript()
           .expect_write(query)
           .expect_read(split_result)
           .expect_read(packet(after_split, testing::ok_payload(7))),
       "ok 0"},
      {"the server's error", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, testing::err_payload(1146, "42S02", "no table"))),
       "Error 1146 (42S02): no table"},
      {"an error among the column definitions leaves the reply unread", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, "\x01") +
                                                    packet(2, testing::err_payload(1105, "HY000", "gone"))),
       "Error 1105 (HY000): gone", LinkState::reply_unread},
      {"prepare, execute, close", Command::prepared,
       ByteScript()
           .expect_write(prepare, Role::prepare)
           .expect_read(prepare_ok)
           .expect_write(execute)
           .expect_read(packet(1, testing::ok_payload(1)))
           .expect_write(stmt_close, Role::stmt_close),
       "ok 1"},
      {"a prepare the server refuses: nothing to close", Command::prepared,
       ByteScript()
           .expect_write(prepare, Role::prepare)
           .expect_read(packet(1, testing::err_payload(1064, "42000", "syntax"))),
       "Error 1064 (42000): syntax"},
      {"an execute the server refuses: the statement is closed all the same", Command::prepared,
       ByteScript()
           .expect_write(prepare, Role::prepare)
           .expect_read(prepare_ok)
           .expect_write(execute)
           .expect_read(packet(1, testing::err_payload(1062, "23000", "Duplicate entry")))
           .expect_write(stmt_close, Role::stmt_close),
       "Error 1062 (23000): Duplicate entry"},
      {"a LOCAL INFILE request, answered with an empty file", Command::query,
       ByteScript()
           .expect_write(query)
           .expect_read(packet(1, "\xFB/etc/passwd"))
           .expect_write(packet(2, ""))
           .expect_read(packet(3, testing::err_payload(1148, "42000", "The used command is not allowed"))),
       "the server asked for a local file (LOAD DATA LOCAL INFILE); this client never sends files"},
      {"COM_QUIT, with no answer awaited", Command::quit, ByteScript().expect_write(packet(0, "\x01"), Role::quit),
       "ok"},
      {"a reply with a later sequence id", Command::query,
       ByteScript().expect_write(query).expect_read(packet(5, testing::ok_payload())),
       "commands out of sync. Did you run multiple statements at once?", LinkState::closed},
      {"a reply with an earlier sequence id", Command::query,
       ByteScript().expect_write(query).expect_read(packet(0, testing::ok_payload())),
       "commands out of sync. You can't run this command now", LinkState::closed},
      {"an empty reply", Command::query, ByteScript().expect_write(query).expect_read(packet(1, "")),
       "malformed packet", LinkState::closed},
      {"a truncated OK", Command::query, ByteScript().expect_write(query).expect_read(packet(1, std::string(1, '\0'))),
       "malformed packet", LinkState::closed},
      {"a column count with a stray byte", Command::query,
       ByteScript().expect_write(query).expect_read(packet(1, std::string("\x01\x00", 2))), "malformed packet",
       LinkState::closed},
      {"a result of endless rows", Command::query, ByteScript().expect_write(query).expect_read(endless_rows),
       "the server sent more than 65536 packets in one reply", LinkState::closed, std::string(kDelete), true},
      {"a statement above the client's packet limit: nothing is sent", Command::query, ByteScript(),
       "packet for query is too large: 16777216 bytes, the client's limit is 16777215 bytes", LinkState::usable,
       std::string(mysql::kMaxPacketPayload, 'x')},
  };
}

TEST(CommandScript, EachCommandWritesExactlyItsPacketsAndReadsItsReply) {
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    const auto played = play(c);
    EXPECT_EQ(played.outcome, c.outcome);
    EXPECT_EQ(played.state, c.state);
    if (c.read_no_further) {
      EXPECT_EQ(played.mismatch.rfind("the machine ended at step 1 of 2 with ", 0), 0u)
          << "[" << played.mismatch << "]";
    } else {
      EXPECT_EQ(played.mismatch, "");
    }
    EXPECT_EQ(played.log.find('\x1b'), std::string::npos);
  }
}

// Every command that is answered, replayed with a failure at each step:
// every reply cut at every byte, every write failing with nothing or half
// of it gone out.
TEST(CommandScript, AFailureAtEveryStepOfEveryCommandEndsItWithItsTextAndClosesTheConnection) {
  int replays = 0;
  for (const CommandCase& c : command_cases()) {
    if (c.state == LinkState::closed || c.script.steps().empty()) continue;
    SCOPED_TRACE(c.name);
    const bool small = c.script.steps().size() < 2 || c.script.steps()[1].bytes.size() < 100'000;
    replays += testing::check_failures_from(
        0, small ? testing::Cuts::every_byte : testing::Cuts::halfway,
        [&](testing::Injection injection) { return play(c, injection); }, c.script);
  }
  std::printf("command failure sweep: %d replays\n", replays);
}

// A result set of `columns` columns holding `rows` (each a row payload),
// from sequence id 1 on, ending with EOF.
std::string rows_reply(int columns, const std::vector<std::string>& rows) {
  std::uint8_t id = 1;
  std::string out = packet(id++, std::string(1, static_cast<char>(columns)));
  for (int i = 0; i < columns; ++i) out += packet(id++, kColumnDefinition);
  out += packet(id++, testing::eof_payload());
  for (const std::string& row : rows) out += packet(id++, row);
  return out + packet(id, testing::eof_payload());
}

TEST(CommandScript, ASelectKeepsTheRowsOfItsAnswer) {
  constexpr std::string_view kSelect = "SELECT CURRENT_USER(), DATABASE()";
  const std::string query = packet(0, "\x03" + std::string(kSelect));
  const std::string big_field = "\xFC" + bytes({0x00, 0x80}) + std::string(0x8000, 'g');  // 32 KiB
  struct SelectCase {
    std::string name;
    std::string reply;
    std::string outcome;
    LinkState state = LinkState::usable;
  };
  const std::vector<SelectCase> cases = {
      {"fields, an empty one and NULL",
       rows_reply(2, {"\x04"
                      "u@%h"
                      "\x02"
                      "db",
                      bytes({0x00, 0xFB})}),
       "ok\nu@%h|db\n|NULL"},
      {"no rows", rows_reply(2, {}), "ok"},
      {"an answer without a result set", packet(1, testing::ok_payload()), "ok"},
      {"the server's error", packet(1, testing::err_payload(1109, "42S02", "Unknown table")),
       "Error 1109 (42S02): Unknown table"},
      {"a row short of a field", rows_reply(2, {"\x01x"}), "malformed packet", LinkState::closed},
      {"a row with a byte beyond its fields", rows_reply(1, {"\x01xy"}), "malformed packet", LinkState::closed},
      {"a field longer than its row", rows_reply(1, {"\x05x"}), "malformed packet", LinkState::closed},
      {"rows above 1 MiB", rows_reply(1, std::vector<std::string>(33, big_field)),
       "the server sent more than 1048576 bytes of rows", LinkState::closed},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteScript script = ByteScript().expect_write(query).expect_read(c.reply);
    const testing::MachineMaker<mysql::Rows> make = [&](Channel& channel) {
      return mysql::select_machine(channel, kSelect);
    };
    const auto played = testing::play(make, script);
    EXPECT_EQ(played.outcome, c.outcome);
    EXPECT_EQ(played.state, c.state);
    if (c.state == LinkState::usable) {
      EXPECT_EQ(played.mismatch, "");
      testing::check_failures(make, script, 0, testing::Cuts::every_byte);
    }
  }
}

}  // namespace
}  // namespace dbupdate::store
