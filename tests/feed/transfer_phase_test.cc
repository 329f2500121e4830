// SPDX-License-Identifier: Apache-2.0
// A transfer's phase as a table: each timeline is a list of events, each with
// what it must give back and the phase it must leave.

#include "feed/transfer_phase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dbupdate::feed {
namespace {

using Phase = TransferPhase::Phase;
using Piece = TransferPhase::Piece;

enum class Event { body, read, discard, fail, end, detach };

struct Step {
  Event event;
  std::size_t size;    // body: the piece; discard: the allowance
  const char* gives;   // body: the Piece's name; read/discard: "resume" or "-"
  Phase after;
};

const char* name_of(Piece piece) {
  switch (piece) {
    case Piece::hold: return "hold";
    case Piece::take: return "take";
    case Piece::drop: return "drop";
    case Piece::refuse: return "refuse";
  }
  return "?";
}

void run(const char* name, const std::vector<Step>& steps) {
  TransferPhase phase;
  int at = 0;
  for (const Step& step : steps) {
    std::string gave = "-";
    switch (step.event) {
      case Event::body: gave = name_of(phase.body_arrived(step.size)); break;
      case Event::read: gave = phase.read() ? "resume" : "-"; break;
      case Event::discard: gave = phase.discard(step.size) ? "resume" : "-"; break;
      case Event::fail: phase.fail(base::Error{"cause " + std::to_string(at)}); break;
      case Event::end: phase.end(step.size == 0 ? CURLE_OK : CURLE_WRITE_ERROR); break;
      case Event::detach: phase.detach(); break;
    }
    EXPECT_EQ(gave, step.gives) << name << ", step " << at;
    EXPECT_EQ(phase.phase(), step.after) << name << ", step " << at;
    ++at;
  }
}

TEST(TransferPhase, EachTimelineGoesThroughTheseSteps) {
  using enum Event;
  // Body bytes before the read are held by libcurl, which must then be
  // told to go on.
  run("read after the head", {{body, 10, "hold", Phase::held},
                              {body, 10, "hold", Phase::held},
                              {read, 0, "resume", Phase::reading},
                              {body, 10, "take", Phase::reading},
                              {end, 0, "-", Phase::ended},
                              {detach, 0, "-", Phase::detached}});
  run("read before any body byte",
      {{read, 0, "-", Phase::reading}, {body, 5, "take", Phase::reading}, {end, 0, "-", Phase::ended}});
  // An empty body: libcurl ends the transfer with the head.
  run("ended in the head",
      {{end, 0, "-", Phase::ended}, {read, 0, "-", Phase::ended}, {body, 1, "refuse", Phase::ended}});
  // A followed redirect's body is read away within its allowance (the
  // held bytes come again once libcurl goes on); one byte more fails the
  // transfer, closing its connection.
  run("discard within the allowance", {{body, 40, "hold", Phase::held},
                                       {discard, 100, "resume", Phase::discarding},
                                       {body, 40, "drop", Phase::discarding},
                                       {body, 60, "drop", Phase::discarding},
                                       {body, 1, "refuse", Phase::discarding},
                                       {end, 1, "-", Phase::ended}});
  // The reader dropped the body, or the transport sent another request.
  run("detached unread", {{body, 1, "hold", Phase::held},
                          {detach, 0, "-", Phase::detached},
                          {end, 0, "-", Phase::detached},
                          {read, 0, "-", Phase::detached},
                          {body, 1, "refuse", Phase::detached}});
}

TEST(TransferPhase, TheFirstCauseAndLibcurlsResultAreKept) {
  TransferPhase phase;
  EXPECT_TRUE(phase.running());
  phase.fail(base::Error{"the server sent nothing for 10 minutes"});
  phase.fail(base::Error{"later"});
  EXPECT_TRUE(phase.running()) << "libcurl ends the transfer after the callback";
  phase.end(CURLE_ABORTED_BY_CALLBACK);
  EXPECT_FALSE(phase.running());
  const std::optional<base::Error> cause = phase.take_cause();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->text, "the server sent nothing for 10 minutes");
  EXPECT_FALSE(phase.take_cause()) << "the cause is handed out once";
  EXPECT_EQ(phase.result(), CURLE_ABORTED_BY_CALLBACK);
  phase.detach();
  phase.end(CURLE_OK);
  EXPECT_EQ(phase.result(), CURLE_ABORTED_BY_CALLBACK) << "nothing changes once detached";
}

}  // namespace
}  // namespace dbupdate::feed
