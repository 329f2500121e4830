// SPDX-License-Identifier: Apache-2.0
#pragma once

// Byte scripts for the protocol machines (login.h, command.h): a scenario
// is the exact bytes the client must write and the bytes the server sends,
// in order. play() drives a machine through its script with no socket and
// no thread: every write is compared byte for byte with the script, every
// read is fed from it. check_failures() replays the same script with a
// failure at each step in turn (a read error, the end of the stream, a
// reply cut short, a write of which nothing or half goes out) and checks
// that the machine ends with the failure the client's rules give, leaves
// the channel unusable and writes nothing more.
//
//   const ByteScript script = ByteScript()
//       .expect_read(packet(0, greeting))     // the server speaks first
//       .expect_write(packet(1, handshake))   // what the client must send
//       .expect_read(packet(2, ok_payload()));
//   auto played = play(login, script);
//   EXPECT_EQ(played.mismatch, "");

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mysql/command.h"
#include "store/mysql/machine.h"

namespace dbupdate::store::testing {

// What a step is to the client, where that changes how a failure at it must
// end (the rules' table is in byte_script.cc, beside expected_failure()).
enum class Role {
  plain,
  greeting,    // a greeting that cannot be read: a bad connection
  prepare,     // any failure to write the prepare: a bad connection
  stmt_close,  // COM_STMT_CLOSE, which nothing answers: the result stands, the connection goes
  quit,        // COM_QUIT: as stmt_close, and its failure is not even logged
};

class ByteScript {
 public:
  struct Step {
    enum class Kind { write, read, switch_to_tls } kind;
    std::string bytes;
    Role role = Role::plain;
  };

  // The client's next write is exactly `bytes`.
  ByteScript& expect_write(std::string bytes, Role role = Role::plain);
  // `bytes` arrive from the server; the machine may take them in several reads.
  ByteScript& expect_read(std::string bytes, Role role = Role::plain);
  // The machine asks for the stream to become a TLS stream, which succeeds.
  ByteScript& expect_tls_switch();
  // The steps of `more` after these.
  ByteScript& then(const ByteScript& more);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

enum class Fault { none, read_error, read_eof, short_read, write_nothing, write_part, tls_failed };

struct Injection {
  std::size_t step = 0;
  Fault fault = Fault::none;
  // Fault::short_read: how many bytes of the step arrive before the end
  // (none: half of them).
  std::optional<std::size_t> cut_at;
};

inline constexpr std::string_view kReadCause = "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer";
inline constexpr std::string_view kWriteCause = "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe";
inline constexpr std::string_view kTlsCause = "handshake with 127.0.0.1:2: EOF";

// The stream side of a play: answers the machine's requests from the
// script and notes every departure from it.
class ScriptPlayer {
 public:
  ScriptPlayer(const ByteScript& script, Injection injection) : script_(script), injection_(injection) {}

  std::optional<mysql::ByteStream::WriteFailure> write(std::string_view bytes);
  std::expected<std::size_t, mysql::ByteStream::ReadFailure> read(std::span<char> space);
  std::expected<void, base::Error> switch_to_tls();
  // The machine ended: steps it left untouched are a mismatch.
  void finish(bool failed);

  std::size_t steps_done() const { return index_; }
  bool failed() const { return failed_; }
  int writes_after_failure() const { return writes_after_failure_; }
  const std::string& mismatch() const { return mismatch_; }

 private:
  bool expect(ByteScript::Step::Kind kind, std::string_view what);
  bool at_injection() const { return injection_.fault != Fault::none && index_ == injection_.step; }
  void next_step();
  void note(std::string text);

  const ByteScript& script_;
  Injection injection_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;  // of the current read step
  bool failed_ = false;
  int writes_after_failure_ = 0;
  std::string mismatch_;
};

// "ok", "ok N" or the failure's text, with " (bad connection)" after a
// failure that proves the command never took effect.
inline std::string describe(const mysql::ConnectionResult<void>& result) {
  if (result) return "ok";
  return result.error().error.text + (result.error().bad_connection ? " (bad connection)" : "");
}
template <typename T>
std::string describe(const mysql::ConnectionResult<T>& result) {
  if (result) return "ok " + std::to_string(*result);
  return result.error().error.text + (result.error().bad_connection ? " (bad connection)" : "");
}

// "ok" and the rows, a line each, fields joined by "|" and NULL as "NULL"; or
// the failure as above.
inline std::string describe(const mysql::ConnectionResult<mysql::Rows>& result) {
  if (!result) return describe(mysql::ConnectionResult<void>(std::unexpected(result.error())));
  std::string out = "ok";
  for (const mysql::TextRow& row : *result) {
    out += '\n';
    for (std::size_t i = 0; i < row.size(); ++i) out += (i > 0 ? "|" : "") + row[i].value_or("NULL");
  }
  return out;
}

struct Played {
  std::string outcome;   // describe() of the machine's result
  std::string mismatch;  // the first departure from the script; empty when none
  mysql::LinkState state = mysql::LinkState::usable;
  std::size_t steps_done = 0;
  int writes_after_failure = 0;
  std::string log;  // the client's log lines
};

// Makes the machine under test on a fresh channel, for each replay.
template <typename T>
using MachineMaker = std::function<mysql::Machine<T>(mysql::Channel&)>;

// Runs the machine that `make` builds through `script`, failing as
// `injection` says.
template <typename T>
Played play(const MachineMaker<T>& make, const ByteScript& script, Injection injection = {}) {
  using mysql::Want;
  Played played;
  ScriptPlayer player(script, injection);
  mysql::Channel channel;
  ::testing::internal::CaptureStderr();
  {
    mysql::Machine<T> machine = make(channel);
    mysql::Step step = machine.start();
    // A machine that never ends is a mismatch too, not a hung test.
    for (int events = 0; step.want != Want::done && step.want != Want::failed; ++events) {
      if (events > 100000) {
        played.mismatch = "the machine did not end";
        break;
      }
      if (step.want == Want::write) {
        const auto failure = player.write(step.bytes);
        step = failure ? machine.on_write_failed(*failure) : machine.on_written();
      } else if (step.want == Want::read) {
        auto count = player.read(machine.input_space());
        step = count ? machine.on_read(*count) : machine.on_read_failed(count.error());
      } else {
        step = machine.on_switched_to_tls(player.switch_to_tls());
      }
    }
    if (played.mismatch.empty()) {
      player.finish(step.want == Want::failed);
      played.outcome = describe(machine.take_result());
    }
  }
  played.log = ::testing::internal::GetCapturedStderr();
  if (played.mismatch.empty()) played.mismatch = player.mismatch();
  played.state = channel.state();
  played.steps_done = player.steps_done();
  played.writes_after_failure = player.writes_after_failure();
  return played;
}

// What a failure of `fault` at `step` must end with, by the client's rules:
// `clean` is the outcome of the script without failure.
std::string expected_failure(const ByteScript::Step& step, Fault fault, const std::string& clean);

// The faults that fit a step: reads fail, end or are cut short; writes go
// out not at all or in part; a TLS switch fails.
std::vector<Fault> faults_for(const ByteScript::Step& step);

// Where a reply is cut short: halfway through each read step, or at every
// byte of it in turn.
enum class Cuts { halfway, every_byte };

// Replays `script` with each fault of faults_for() at each step from
// `first_step` on, checking the outcome, the channel, the writes and the
// log line of each. The number of replays.
int check_failures_from(std::size_t first_step, Cuts cuts, const std::function<Played(Injection)>& replay,
                        const ByteScript& script);

template <typename T>
int check_failures(const MachineMaker<T>& make, const ByteScript& script, std::size_t first_step = 0,
                   Cuts cuts = Cuts::halfway) {
  return check_failures_from(
      first_step, cuts, [&](Injection injection) { return play(make, script, injection); }, script);
}

}  // namespace dbupdate::store::testing
