// SPDX-License-Identifier: Apache-2.0
// The client's complete exchanges over a scripted byte stream, with a
// failure injected at every transfer: a read that fails, a read that meets
// the end of the stream, a write of which nothing or only part goes out; and
// every reply cut short at every byte. Each run checks the exact failure
// text, whether the connection counts as bad (safe to repeat the command
// on), that the connection is closed, and that nothing more is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/connection.h"

namespace dbupdate::store {
namespace {

using mysql::ByteStream;
using mysql::Connection;
using mysql::ConnectionParams;
using mysql::ConnectionResult;
using testing::kNonce;
using testing::packet;

// What a transfer is to the rules of failure: most follow the general rule;
// these differ.
enum class Role {
  plain,
  greeting,    // a greeting that cannot be read: a bad connection
  prepare,     // any failure to write the prepare: a bad connection
  stmt_close,  // COM_STMT_CLOSE, which has no answer: the result stands, the connection goes
  quit,        // COM_QUIT: as stmt_close, and its failure is not even logged
};

struct Transfer {
  enum class Kind { read, write } kind;
  std::string bytes;  // read: what the server sends; write: unused (what the client sends is not compared here)
  Role role = Role::plain;
};

Transfer server(std::string bytes, Role role = Role::plain) { return {Transfer::Kind::read, std::move(bytes), role}; }
Transfer client(Role role = Role::plain) { return {Transfer::Kind::write, {}, role}; }

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

enum class Fault { none, read_error, read_eof, write_nothing, write_part, cut };

struct Injection {
  std::size_t transfer = 0;
  Fault fault = Fault::none;
  std::size_t cut_at = 0;  // Fault::cut: the bytes of the read transfer that arrive before the end
};

constexpr std::string_view kReadCause = "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer";
constexpr std::string_view kWriteCause = "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe";

// What the stream saw, kept beyond the connection's life.
struct StreamLog {
  bool failed = false;
  int writes_after_failure = 0;
  bool closed = false;
  std::size_t transfers_done = 0;
  std::string mismatch;
};

// Plays `script` as the server side of the stream, failing as `injection` says.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(const std::vector<Transfer>& script, Injection injection, std::shared_ptr<StreamLog> log)
      : script_(script), injection_(injection), log_(std::move(log)) {}

  std::expected<void, WriteFailure> write_all(std::string_view data) override {
    if (log_->failed) {
      ++log_->writes_after_failure;
      return std::unexpected(WriteFailure{0, base::Error{std::string(kWriteCause)}});
    }
    if (!expect(Transfer::Kind::write)) return std::unexpected(WriteFailure{0, base::Error{"script mismatch"}});
    if (at_injection() && (injection_.fault == Fault::write_nothing || injection_.fault == Fault::write_part)) {
      log_->failed = true;
      const std::size_t written = injection_.fault == Fault::write_part ? data.size() / 2 : 0;
      return std::unexpected(WriteFailure{written, base::Error{std::string(kWriteCause)}});
    }
    next_transfer();
    return {};
  }

  std::expected<std::size_t, ReadFailure> read_some(char* out, std::size_t capacity) override {
    if (log_->failed) return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
    if (!expect(Transfer::Kind::read)) return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
    const std::string& data = script_[index_].bytes;
    std::size_t end = data.size();
    if (at_injection()) {
      switch (injection_.fault) {
        case Fault::read_error:
          log_->failed = true;
          return std::unexpected(ReadFailure{false, base::Error{std::string(kReadCause)}});
        case Fault::read_eof:
          log_->failed = true;
          return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
        case Fault::cut:
          end = injection_.cut_at;
          if (offset_ == end) {
            log_->failed = true;
            return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
          }
          break;
        default:
          break;
      }
    }
    const std::size_t count = std::min(capacity, end - offset_);
    data.copy(out, count, offset_);
    offset_ += count;
    if (offset_ == data.size()) next_transfer();
    return count;
  }

  std::expected<void, base::Error> check_alive() override { return {}; }
  std::expected<void, base::Error> close() override {
    log_->closed = true;
    return {};
  }
  bool is_open() const override { return !log_->closed; }

 private:
  bool expect(Transfer::Kind kind) {
    if (index_ < script_.size() && script_[index_].kind == kind) return true;
    if (log_->mismatch.empty()) {
      log_->mismatch = std::string("the client ") + (kind == Transfer::Kind::read ? "read" : "wrote") +
                       " at transfer " + std::to_string(index_);
    }
    log_->failed = true;
    return false;
  }
  bool at_injection() const { return injection_.fault != Fault::none && index_ == injection_.transfer; }
  void next_transfer() {
    ++index_;
    offset_ = 0;
    log_->transfers_done = index_;
  }

  const std::vector<Transfer>& script_;
  Injection injection_;
  std::shared_ptr<StreamLog> log_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

struct Exchange {
  std::string name;
  std::vector<Transfer> script;
  // The command run after the login; none for the login exchanges.
  std::function<ConnectionResult<std::uint64_t>(Connection&)> command;
  std::string clean_outcome;  // "ok N" or the failure's text
};

constexpr std::string_view kPassword = "pw:@x";

ConnectionParams params() {
  ConnectionParams p{"jobuser", std::string(kPassword), "tcp", "127.0.0.1:1", "phishdb"};
  p.options.get_server_public_key = true;  // the RSA exchanges take the server's key
  return p;
}

std::vector<Transfer> native_login() {
  return {server(packet(0, testing::greeting_payload(kNonce, "mysql_native_password")), Role::greeting), client(),
          server(packet(2, testing::ok_payload()))};
}

template <typename... Rest>
std::vector<Transfer> after_login(Rest... rest) {
  std::vector<Transfer> script = native_login();
  (script.push_back(std::move(rest)), ...);
  return script;
}

std::vector<Exchange> exchanges() {
  const std::string key = testing::test_public_key_pem();
  const std::string prepare_ok = bytes({0x00, 0x07, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  const std::string column_definition("\x03" "def", 4);
  const auto query = [](std::string statement) {
    return [statement](Connection& c) { return c.execute(statement); };
  };
  return {
      {"native login", native_login(), nullptr, "ok 0"},
      {"caching_sha2 fast",
       {server(packet(0, testing::greeting_payload(kNonce, "caching_sha2_password")), Role::greeting), client(),
        server(packet(2, bytes({0x01, 0x03}))), server(packet(3, testing::ok_payload()))},
       nullptr, "ok 0"},
      {"caching_sha2 full with the server's RSA key",
       {server(packet(0, testing::greeting_payload(kNonce, "caching_sha2_password")), Role::greeting), client(),
        server(packet(2, bytes({0x01, 0x04}))), client(), server(packet(4, "\x01" + key)), client(),
        server(packet(6, testing::ok_payload()))},
       nullptr, "ok 0"},
      {"sha256_password",
       {server(packet(0, testing::greeting_payload(kNonce, "sha256_password")), Role::greeting), client(),
        server(packet(2, "\x01" + key)), client(), server(packet(4, testing::ok_payload()))},
       nullptr, "ok 0"},
      {"auth switch",
       {server(packet(0, testing::greeting_payload(kNonce, "caching_sha2_password")), Role::greeting), client(),
        server(packet(2, "\xFEmysql_native_password" + std::string(1, '\0') + "ZYXWVUTSRQPONMLKJIHG" + '\0')),
        client(), server(packet(4, testing::ok_payload()))},
       nullptr, "ok 0"},
      {"ping", after_login(client(), server(packet(1, testing::ok_payload()))),
       [](Connection& c) -> ConnectionResult<std::uint64_t> {
         if (auto pinged = c.ping(); !pinged) return std::unexpected(pinged.error());
         return 0;
       },
       "ok 0"},
      {"DELETE", after_login(client(), server(packet(1, testing::ok_payload(5)))), query("DELETE FROM phish;"),
       "ok 5"},
      {"ALTER", after_login(client(), server(packet(1, testing::ok_payload(0)))),
       query("ALTER TABLE phish AUTO_INCREMENT = 0;"), "ok 0"},
      {"first seed insert, answered with rows and a further result",
       after_login(client(),
                   server(packet(1, "\x01") + packet(2, column_definition) + packet(3, testing::eof_payload()) +
                          packet(4, "\x01x") + packet(5, testing::eof_payload(0x0008 | 0x0002))),
                   server(packet(6, testing::ok_payload(1)))),
       query("INSERT INTO phish (Domain, Reporter, Evidence) VALUES ('a', 'b', 'c');"), "ok 0"},
      {"second seed insert", after_login(client(), server(packet(1, testing::ok_payload(1)))),
       query("INSERT INTO phish (Domain, Reporter, Evidence) VALUES ('d', 'b', 'e');"), "ok 1"},
      {"prepare, execute, close",
       after_login(client(Role::prepare),
                   server(packet(1, prepare_ok) + packet(2, column_definition) + packet(3, testing::eof_payload())),
                   client(), server(packet(1, testing::ok_payload(1))), client(Role::stmt_close)),
       [](Connection& c) { return c.execute_prepared("INSERT INTO phish (Domain) VALUES (?)", "a.example"); }, "ok 1"},
      {"LOCAL INFILE request",
       after_login(client(), server(packet(1, "\xFB/etc/passwd")), client(),
                   server(packet(3, testing::err_payload(1148, "42000", "The used command is not allowed")))),
       query("DELETE FROM phish;"),
       "the server asked for a local file (LOAD DATA LOCAL INFILE); this client never sends files"},
      {"COM_QUIT", after_login(client(Role::quit)),
       [](Connection& c) -> ConnectionResult<std::uint64_t> {
         c.quit();
         return 0;
       },
       "ok 0"},
  };
}

struct Outcome {
  std::string text;  // "ok N" or the failure's text
  bool bad_connection = false;
  std::shared_ptr<StreamLog> stream;
  std::string log;  // the client's log lines
};

Outcome run(const Exchange& exchange, Injection injection) {
  Outcome outcome;
  outcome.stream = std::make_shared<StreamLog>();
  ::testing::internal::CaptureStderr();
  {
    auto connection =
        Connection::open_on(std::make_unique<ScriptedStream>(exchange.script, injection, outcome.stream), params());
    ConnectionResult<std::uint64_t> result = 0;
    if (!connection) {
      result = std::unexpected(connection.error());
    } else if (exchange.command) {
      result = exchange.command(**connection);
    }
    if (result) {
      outcome.text = "ok " + std::to_string(*result);
    } else {
      outcome.text = result.error().error.text;
      outcome.bad_connection = result.error().bad_connection;
    }
    // After a failure the connection is closed: closing the pool sends nothing.
    if (connection && outcome.stream->failed) (*connection)->quit();
  }
  outcome.log = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// The login's transfers are injected in the login exchanges; the command
// exchanges start after them.
std::size_t first_injected(const Exchange& exchange) { return exchange.command ? native_login().size() : 0; }

TEST(FailureInjection, EveryExchangeRunsCleanToItsEnd) {
  for (const Exchange& exchange : exchanges()) {
    SCOPED_TRACE(exchange.name);
    const Outcome outcome = run(exchange, {});
    EXPECT_EQ(outcome.text, exchange.clean_outcome);
    EXPECT_EQ(outcome.stream->mismatch, "");
    EXPECT_EQ(outcome.stream->transfers_done, exchange.script.size());
  }
}

// What a failure at one transfer must end with.
struct Expected {
  std::string text;
  bool bad_connection;
};

Expected expected_failure(const Exchange& exchange, const Transfer& transfer, Fault fault) {
  const bool read = fault == Fault::read_error || fault == Fault::read_eof || fault == Fault::cut;
  if (read) return {"invalid connection", transfer.role == Role::greeting};
  if (transfer.role == Role::stmt_close || transfer.role == Role::quit) return {exchange.clean_outcome, false};
  if (fault == Fault::write_nothing) return {std::string(kWriteCause), true};
  return {"invalid connection", transfer.role == Role::prepare};
}

void check_failure(const Exchange& exchange, const Transfer& transfer, Fault fault, const Outcome& outcome) {
  const Expected expected = expected_failure(exchange, transfer, fault);
  EXPECT_EQ(outcome.text, expected.text);
  EXPECT_EQ(outcome.bad_connection, expected.bad_connection);
  EXPECT_TRUE(outcome.stream->closed);
  EXPECT_EQ(outcome.stream->writes_after_failure, 0);
  EXPECT_EQ(outcome.stream->mismatch, "");
}

TEST(FailureInjection, AFailureAtEveryTransferEndsWithItsTextAndNothingMoreIsWritten) {
  int exchanges_run = 0, injected = 0;
  for (const Exchange& exchange : exchanges()) {
    ++exchanges_run;
    for (std::size_t i = first_injected(exchange); i < exchange.script.size(); ++i) {
      const Transfer& transfer = exchange.script[i];
      const bool read = transfer.kind == Transfer::Kind::read;
      for (const Fault fault : read ? std::vector{Fault::read_error, Fault::read_eof}
                                    : std::vector{Fault::write_nothing, Fault::write_part}) {
        SCOPED_TRACE(exchange.name + ", transfer " + std::to_string(i) + ", fault " +
                     std::to_string(static_cast<int>(fault)));
        const Outcome outcome = run(exchange, {i, fault, 0});
        ++injected;
        check_failure(exchange, transfer, fault, outcome);
        // A failed read or write names its cause in a log line; a write of
        // which nothing went out is logged only for the prepare, whose
        // failure is then repeated silently by the SQL layer.
        if (fault == Fault::read_error) {
          EXPECT_NE(outcome.log.find(std::string(kReadCause) + "\n"), std::string::npos);
        }
        if (fault == Fault::read_eof) {
          EXPECT_NE(outcome.log.find(": EOF\n"), std::string::npos) << outcome.log;
        }
        if (fault == Fault::write_part && transfer.role != Role::quit) {
          EXPECT_NE(outcome.log.find(std::string(kWriteCause) + "\n"), std::string::npos);
        }
        if (fault == Fault::write_nothing && transfer.role != Role::prepare) {
          EXPECT_EQ(outcome.log, "");
        }
        if (transfer.role == Role::quit) {
          EXPECT_EQ(outcome.log, "");
        }
      }
    }
  }
  std::printf("failure injection: %d exchanges, %d injected failures\n", exchanges_run, injected);
}

// Where the packets of a reply begin, so a cut there reads "EOF" and a cut
// inside one "unexpected EOF".
std::vector<std::size_t> packet_starts(std::string_view reply) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 4 <= reply.size();) {
    starts.push_back(at);
    const std::size_t length = static_cast<unsigned char>(reply[at]) | static_cast<unsigned char>(reply[at + 1]) << 8 |
                               static_cast<unsigned char>(reply[at + 2]) << 16;
    at += 4 + length;
  }
  return starts;
}

TEST(FailureInjection, EveryReplyCutShortAtEveryByteEndsTheConnection) {
  int cuts = 0;
  for (const Exchange& exchange : exchanges()) {
    for (std::size_t i = first_injected(exchange); i < exchange.script.size(); ++i) {
      const Transfer& transfer = exchange.script[i];
      if (transfer.kind != Transfer::Kind::read) continue;
      const std::vector<std::size_t> starts = packet_starts(transfer.bytes);
      for (std::size_t cut = 0; cut < transfer.bytes.size(); ++cut) {
        SCOPED_TRACE(exchange.name + ", transfer " + std::to_string(i) + ", cut at " + std::to_string(cut));
        const Outcome outcome = run(exchange, {i, Fault::cut, cut});
        ++cuts;
        check_failure(exchange, transfer, Fault::cut, outcome);
        const bool at_boundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
        EXPECT_NE(outcome.log.find(at_boundary ? ": EOF\n" : ": unexpected EOF\n"), std::string::npos)
            << outcome.log;
      }
    }
  }
  std::printf("truncation sweep: %d cut replies\n", cuts);
}

}  // namespace
}  // namespace dbupdate::store
