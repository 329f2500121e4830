// SPDX-License-Identifier: Apache-2.0
#include "byte_script.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace dbupdate::store::testing {

using mysql::ByteStream;
using Kind = ByteScript::Step::Kind;

ByteScript& ByteScript::expect_write(std::string bytes, Role role) {
  steps_.push_back({Kind::write, std::move(bytes), role});
  return *this;
}

ByteScript& ByteScript::expect_read(std::string bytes, Role role) {
  steps_.push_back({Kind::read, std::move(bytes), role});
  return *this;
}

ByteScript& ByteScript::expect_tls_switch() {
  steps_.push_back({Kind::switch_to_tls, {}, Role::plain});
  return *this;
}

ByteScript& ByteScript::then(const ByteScript& more) {
  steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
  return *this;
}

namespace {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::write: return "a write";
    case Kind::read: return "a read";
    case Kind::switch_to_tls: return "a TLS switch";
  }
  return "?";
}

std::string hex(std::string_view bytes, std::size_t from, std::size_t count) {
  std::string out;
  char digits[4];
  for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(bytes[i]));
    out += digits;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Where two writes part, with the bytes around it on both sides.
std::string write_diff(std::string_view expected, std::string_view got) {
  std::size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
  const std::size_t from = at < 8 ? 0 : at - 8;
  return "differs at byte " + std::to_string(at) + " (expected " + std::to_string(expected.size()) + " bytes, got " +
         std::to_string(got.size()) + ")\n  expected ..." + hex(expected, from, 24) + "\n  got      ..." +
         hex(got, from, 24);
}

}  // namespace

void ScriptPlayer::note(std::string text) {
  if (mismatch_.empty()) mismatch_ = std::move(text);
  failed_ = true;
}

bool ScriptPlayer::expect(Kind kind, std::string_view what) {
  const auto& steps = script_.steps();
  if (index_ < steps.size() && steps[index_].kind == kind) return true;
  note("step " + std::to_string(index_) + ": the client made " + std::string(what) + " where the script has " +
       (index_ < steps.size() ? kind_name(steps[index_].kind) : "nothing more"));
  return false;
}

void ScriptPlayer::next_step() {
  ++index_;
  offset_ = 0;
}

std::optional<ByteStream::WriteFailure> ScriptPlayer::write(std::string_view bytes) {
  const ByteStream::WriteFailure refused{0, base::Error{std::string(kWriteCause)}};
  if (failed_) {
    ++writes_after_failure_;
    return refused;
  }
  if (!expect(Kind::write, "a write of " + hex(bytes, 0, 16))) return refused;
  const std::string& expected = script_.steps()[index_].bytes;
  if (bytes != expected) {
    note("step " + std::to_string(index_) + ": the client's write " + write_diff(expected, bytes));
    return refused;
  }
  if (at_injection() && (injection_.fault == Fault::write_nothing || injection_.fault == Fault::write_part)) {
    failed_ = true;
    const std::size_t written = injection_.fault == Fault::write_part ? bytes.size() / 2 : 0;
    return ByteStream::WriteFailure{written, base::Error{std::string(kWriteCause)}};
  }
  next_step();
  return std::nullopt;
}

std::expected<std::size_t, ByteStream::ReadFailure> ScriptPlayer::read(std::span<char> space) {
  const auto end_of_stream = [] { return std::unexpected(ByteStream::ReadFailure{true, base::Error{"EOF"}}); };
  if (failed_) return end_of_stream();
  if (!expect(Kind::read, "a read")) return end_of_stream();
  const std::string& bytes = script_.steps()[index_].bytes;
  std::size_t end = bytes.size();
  if (at_injection()) {
    switch (injection_.fault) {
      case Fault::read_error:
        failed_ = true;
        return std::unexpected(ByteStream::ReadFailure{false, base::Error{std::string(kReadCause)}});
      case Fault::read_eof: failed_ = true; return end_of_stream();
      case Fault::short_read:
        end = std::min(end, injection_.cut_at.value_or(bytes.size() / 2));
        if (offset_ >= end) {
          failed_ = true;
          return end_of_stream();
        }
        break;
      default: break;
    }
  }
  const std::size_t count = std::min(space.size(), end - offset_);
  bytes.copy(space.data(), count, offset_);
  offset_ += count;
  if (offset_ == bytes.size()) next_step();
  return count;
}

std::expected<void, base::Error> ScriptPlayer::switch_to_tls() {
  if (failed_) return std::unexpected(base::Error{"the stream has failed"});
  if (!expect(Kind::switch_to_tls, "a TLS switch")) return std::unexpected(base::Error{"script mismatch"});
  if (at_injection() && injection_.fault == Fault::tls_failed) {
    failed_ = true;
    return std::unexpected(base::Error{std::string(kTlsCause)});
  }
  next_step();
  return {};
}

void ScriptPlayer::finish(bool) {
  if (failed_ || index_ == script_.steps().size()) return;
  note(
      "the machine ended at step " + std::to_string(index_) + " of " + std::to_string(script_.steps().size()) +
      (offset_ > 0 ? " with " + std::to_string(script_.steps()[index_].bytes.size() - offset_) + " bytes unread" : ""));
}

namespace {

// The log line a failure leaves beside its outcome.
enum class Logged {
  read_cause,          // the stream's cause of the failed read
  eof,                 // "EOF"
  eof_where_cut,       // "EOF" for a cut at a packet's start, else "unexpected EOF"
  write_cause,         // the stream's cause of the failed write
  no_write_cause,      // nothing of the write
  write_cause_line,    // the stream's cause as a whole line
  no_write_cause_line, // no line of the write
  unchecked,
};

struct FailureRule {
  Fault fault;
  std::optional<Role> role;            // none: every role without a row of its own
  std::optional<std::string> outcome;  // none: the outcome of the script without failure
  Logged logged;
};

const std::string kInvalid = "invalid connection";
const std::string kInvalidBad = "invalid connection (bad connection)";
const std::string kWriteBad = std::string(kWriteCause) + " (bad connection)";

// How a failure at a step ends, by the client's rules: a failed read or a
// half-written packet is an invalid connection, and a bad one where the
// greeting or the prepare failed; a write of which nothing went out, a bad
// connection with the stream's cause; COM_STMT_CLOSE and COM_QUIT, which
// nothing answers, leave the result standing. The first row that fits the
// fault and the step's role holds.
const std::vector<FailureRule>& failure_rules() {
  static const std::vector<FailureRule> rules{
      {Fault::read_error, Role::greeting, kInvalidBad, Logged::read_cause},
      {Fault::read_error, std::nullopt, kInvalid, Logged::read_cause},
      {Fault::read_eof, Role::greeting, kInvalidBad, Logged::eof},
      {Fault::read_eof, std::nullopt, kInvalid, Logged::eof},
      {Fault::short_read, Role::greeting, kInvalidBad, Logged::eof_where_cut},
      {Fault::short_read, std::nullopt, kInvalid, Logged::eof_where_cut},
      {Fault::write_nothing, Role::stmt_close, std::nullopt, Logged::no_write_cause},
      {Fault::write_nothing, Role::quit, std::nullopt, Logged::no_write_cause},
      {Fault::write_nothing, Role::prepare, kWriteBad, Logged::write_cause},
      {Fault::write_nothing, std::nullopt, kWriteBad, Logged::no_write_cause},
      {Fault::write_part, Role::stmt_close, std::nullopt, Logged::write_cause_line},
      {Fault::write_part, Role::quit, std::nullopt, Logged::no_write_cause_line},
      {Fault::write_part, Role::prepare, kInvalidBad, Logged::write_cause_line},
      {Fault::write_part, std::nullopt, kInvalid, Logged::write_cause_line},
      {Fault::tls_failed, std::nullopt, "TLS: " + std::string(kTlsCause), Logged::unchecked},
  };
  return rules;
}

const FailureRule* rule_for(const ByteScript::Step& step, Fault fault) {
  for (const FailureRule& rule : failure_rules()) {
    if (rule.fault == fault && (!rule.role || *rule.role == step.role)) return &rule;
  }
  return nullptr;
}

}  // namespace

std::string expected_failure(const ByteScript::Step& step, Fault fault, const std::string& clean) {
  const FailureRule* rule = rule_for(step, fault);
  return rule != nullptr && rule->outcome ? *rule->outcome : clean;
}

std::vector<Fault> faults_for(const ByteScript::Step& step) {
  switch (step.kind) {
    case Kind::read: return {Fault::read_error, Fault::read_eof, Fault::short_read};
    case Kind::write: return {Fault::write_nothing, Fault::write_part};
    case Kind::switch_to_tls: return {Fault::tls_failed};
  }
  return {};
}

namespace {

// Where the packets of a read step begin: a cut there is a clean "EOF",
// a cut inside one an "unexpected EOF".
bool at_packet_start(std::string_view bytes, std::size_t cut) {
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    if (at == cut) return true;
    const std::size_t length = static_cast<unsigned char>(bytes[at]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 16;
    at += 4 + length;
  }
  return cut == 0;
}

// The log line a failure must leave, as its rule says.
void check_log(const ByteScript::Step& step, Fault fault, std::size_t cut, const std::string& log) {
  const auto has = [&](std::string_view line_end) { return log.find(line_end) != std::string::npos; };
  const FailureRule* rule = rule_for(step, fault);
  if (rule == nullptr) return;
  switch (rule->logged) {
    case Logged::read_cause: EXPECT_TRUE(has(std::string(kReadCause) + "\n")) << log; break;
    case Logged::eof: EXPECT_TRUE(has(": EOF\n")) << log; break;
    case Logged::eof_where_cut:
      EXPECT_TRUE(has(at_packet_start(step.bytes, cut) ? ": EOF\n" : ": unexpected EOF\n")) << log;
      break;
    case Logged::write_cause: EXPECT_TRUE(has(kWriteCause)) << log; break;
    case Logged::no_write_cause: EXPECT_FALSE(has(kWriteCause)) << log; break;
    case Logged::write_cause_line: EXPECT_TRUE(has(std::string(kWriteCause) + "\n")) << log; break;
    case Logged::no_write_cause_line: EXPECT_FALSE(has(std::string(kWriteCause) + "\n")) << log; break;
    case Logged::unchecked: break;
  }
}

}  // namespace

int check_failures_from(std::size_t first_step, Cuts cuts, const std::function<Played(Injection)>& replay,
                        const ByteScript& script) {
  const Played clean = replay({});
  EXPECT_EQ(clean.mismatch, "") << "the script does not play cleanly";
  if (!clean.mismatch.empty()) return 0;
  int replays = 0;
  for (std::size_t i = first_step; i < script.steps().size(); ++i) {
    const ByteScript::Step& step = script.steps()[i];
    for (const Fault fault : faults_for(step)) {
      std::vector<std::size_t> cut_points{step.bytes.size() / 2};
      if (fault == Fault::short_read && cuts == Cuts::every_byte) {
        cut_points.clear();
        for (std::size_t cut = 0; cut < step.bytes.size(); ++cut) cut_points.push_back(cut);
      }
      for (const std::size_t cut : cut_points) {
        SCOPED_TRACE("a failure (" + std::to_string(static_cast<int>(fault)) + ") at step " + std::to_string(i) +
                     (fault == Fault::short_read ? ", cut at byte " + std::to_string(cut) : ""));
        const Played played = replay({i, fault, cut});
        ++replays;
        EXPECT_EQ(played.outcome, expected_failure(step, fault, clean.outcome));
        EXPECT_EQ(played.state, mysql::LinkState::closed) << "the channel is left usable after the failure";
        EXPECT_EQ(played.writes_after_failure, 0);
        EXPECT_EQ(played.mismatch, "");
        check_log(step, fault, cut, played.log);
      }
    }
  }
  return replays;
}

}  // namespace dbupdate::store::testing
