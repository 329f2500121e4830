// SPDX-License-Identifier: Apache-2.0
// A request's time limits on a clock the test steps: no real waiting.

#include "feed/request_watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbupdate::feed {
namespace {

using std::chrono::milliseconds;
using TimePoint = RequestWatchdog::TimePoint;

constexpr RequestLimits kLimits{milliseconds(30'000), milliseconds(10'000), milliseconds(600'000)};

// One step of a request: at `at` ms after the start, something is seen
// (or nothing), then the watchdog is asked.
enum class Seen { nothing, connected, request_sent, answer_bytes };
struct Step {
  long at;
  Seen seen;
  const char* cause;  // nullptr: no limit has passed
};

void run(const char* name, bool over_tls, const std::vector<Step>& steps, RequestLimits limits = kLimits) {
  const TimePoint start{};
  RequestWatchdog watchdog(limits, over_tls, start);
  for (const Step& step : steps) {
    const TimePoint now = start + milliseconds(step.at);
    switch (step.seen) {
      case Seen::nothing: break;
      case Seen::connected: watchdog.connected(now); break;
      case Seen::request_sent: watchdog.request_sent(now); break;
      case Seen::answer_bytes: watchdog.answer_bytes(now); break;
    }
    const auto cause = watchdog.check(now);
    if (step.cause == nullptr) {
      EXPECT_FALSE(cause) << name << " at " << step.at << ": " << cause->text;
    } else {
      ASSERT_TRUE(cause) << name << " at " << step.at;
      EXPECT_EQ(cause->text, step.cause) << name << " at " << step.at;
    }
  }
}

TEST(RequestWatchdog, EachPhaseHasItsOwnLimit) {
  using enum Seen;
  run("connect", true,
      {{29'999, nothing, nullptr}, {30'000, nothing, nullptr}, {30'001, nothing, "connect timeout after 30000 ms"}});
  // The TLS limit counts from the TCP connect, not from the start.
  run("handshake", true,
      {{25'000, connected, nullptr}, {35'000, nothing, nullptr}, {35'001, nothing, "TLS handshake timeout"}});
  run("plain http has no handshake", false, {{25'000, connected, nullptr}, {60'000, nothing, nullptr}});
  // Once the request is out, only the idle limit on the answer counts.
  run("silent answer", true,
      {{1'000, connected, nullptr},
       {2'000, request_sent, nullptr},
       {602'000, nothing, nullptr},
       {602'001, nothing, "the server sent nothing for 10 minutes"}});
  run("reused connection", true,
      {{0, request_sent, nullptr}, {600'001, nothing, "the server sent nothing for 10 minutes"}});
}

TEST(RequestWatchdog, ASlowAnswerThatKeepsSendingIsNeverCut) {
  using enum Seen;
  std::vector<Step> steps = {{0, connected, nullptr}, {100, request_sent, nullptr}};
  // A byte every 9 minutes, for an hour.
  for (long at = 540'100; at < 3'600'000; at += 540'000) steps.push_back({at, answer_bytes, nullptr});
  const long last = steps.back().at;
  steps.push_back({last + 600'000, nothing, nullptr});
  steps.push_back({last + 600'001, nothing, "the server sent nothing for 10 minutes"});
  run("trickle", true, steps);
  // Bytes seen before the request was noticed count as the request going out.
  run("answer first", true,
      {{5, answer_bytes, nullptr},
       {600'005, nothing, nullptr},
       {600'006, nothing, "the server sent nothing for 10 minutes"}});
}

TEST(RequestWatchdog, TheIdleLimitIsNamedInItsOwnUnit) {
  using enum Seen;
  struct Case {
    long limit_ms;
    const char* cause;
  } cases[] = {{60'000, "the server sent nothing for 1 minute"},
               {90'000, "the server sent nothing for 90 seconds"},
               {1'000, "the server sent nothing for 1 second"},
               {1'500, "the server sent nothing for 1500 ms"}};
  for (const Case& c : cases) {
    RequestLimits limits = kLimits;
    limits.answer_idle = milliseconds(c.limit_ms);
    run(c.cause, true, {{0, request_sent, nullptr}, {c.limit_ms + 1, nothing, c.cause}}, limits);
  }
}

}  // namespace
}  // namespace dbupdate::feed
