// SPDX-License-Identifier: Apache-2.0
#include "console/progress_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "console/terminal.h"
#include "manual_bar_clock.h"
#include "progress_test_pty.h"

namespace dbupdate::console {
namespace {

using testing_clock::ManualBarClock;

// Reads exactly `size` bytes from `fd`, or what came within a generous
// safety limit when the writer falls silent.
std::string read_exactly(int fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A pipe standing in for standard error when it is not a terminal.
class Pipe {
 public:
  Pipe() {
    if (::pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    close_writer();
    if (ends_[0] >= 0) ::close(ends_[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writer() const { return ends_[1]; }
  std::string read(std::size_t size) { return read_exactly(ends_[0], size); }
  // Closes the writing end and reads everything that is left.
  std::string read_rest() {
    close_writer();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void close_writer() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }
  int ends_[2];
};

ProgressBarOptions to_pipe(const Pipe& pipe, int columns, BarClock* clock) {
  return ProgressBarOptions{pipe.writer(), [columns] { return columns; }, clock};
}

void add(ProgressBar& bar, int times) {
  for (int i = 0; i < times; ++i) bar.add_one();
}

TEST(ProgressBar, LoopEndingBeforeTheFirstTickDrawsOnlyTheFinalLine) {
  Pipe pipe;
  ManualBarClock clock;
  auto bar = ProgressBar::start(10, to_pipe(pipe, 40, &clock));
  clock.advance_ms(120);
  bar->finish();
  EXPECT_EQ(pipe.read_rest(), "0 / 10 [_____________] 0.00% ? p/s 100ms");
}

// Each redraw is read before the next items are added, so every line shows
// exactly the count of its tick.
TEST(ProgressBar, RedrawsEveryPeriodWithASpeedFromTheFourthAndDropsMissedTicks) {
  Pipe pipe;
  ManualBarClock clock;
  constexpr int kWidth = 80;
  auto bar = ProgressBar::start(2000, to_pipe(pipe, kWidth, &clock));
  std::vector<std::string> lines;
  const auto tick = [&](int items, int milliseconds) {
    add(*bar, items);
    clock.advance_ms(milliseconds);
    lines.push_back(pipe.read(kWidth));
  };
  for (int i = 0; i < 5; ++i) tick(100, 200);  // redraws at 200 .. 1000 ms
  tick(100, 1000);                             // one redraw at 2000 ms; 1200 .. 1800 are not made up
  clock.advance_ms(100);                       // 2100 ms: no tick
  tick(7, 100);                                // the next tick, 2200 ms
  bar->finish();
  lines.push_back(pipe.read_rest());

  EXPECT_THAT(lines,
              testing::ElementsAre("100 / 2000 [-->__________________________________________________] 5.00% ? p/s ?",
                                   "200 / 2000 [----->______________________________________________] 10.00% ? p/s ?",
                                   "300 / 2000 [------->____________________________________________] 15.00% ? p/s ?",
                                   "400 / 2000 [-------->____________________________________] 20.00% 500 p/s ETA 3s",
                                   "500 / 2000 [----------->_________________________________] 25.00% 500 p/s ETA 3s",
                                   "600 / 2000 [------------->_______________________________] 30.00% 478 p/s ETA 2s",
                                   "607 / 2000 [------------->_______________________________] 30.35% 478 p/s ETA 2s",
                                   "607 / 2000 [-------------->________________________________] 30.35% 304 p/s 2.2s"));
}

TEST(ProgressBar, TerminalLinesFollowTheWidthAndFinishReturnsAfterTheFinalLine) {
  testing_pty::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.set_columns(50));
  ManualBarClock clock;
  const int terminal = pty.terminal();
  auto bar = ProgressBar::start(5, ProgressBarOptions{terminal, [terminal] { return columns_of(terminal); }, &clock});
  add(*bar, 5);
  clock.advance_ms(200);
  EXPECT_EQ(read_exactly(pty.controller(), 51), "\r5 / 5 [------------------------->] 100.00% ? p/s ?");
  ASSERT_TRUE(pty.set_columns(70));  // the next redraw draws at the new width
  clock.advance_ms(200);
  EXPECT_EQ(read_exactly(pty.controller(), 71),
            "\r5 / 5 [--------------------------------------------->] 100.00% ? p/s ?");
  bar->finish();
  ASSERT_EQ(::write(terminal, "after\n", 6), 6);
  bar->finish();  // does nothing
  bar.reset();
  EXPECT_EQ(pty.drain(), "\r5 / 5 [-----------------------------------------] 100.00% 25 p/s 400ms\nafter\n");
}

TEST(ProgressBar, DroppedWithoutFinishDrawsNoFinalLine) {
  Pipe pipe;
  ManualBarClock clock;
  auto bar = ProgressBar::start(3, to_pipe(pipe, 30, &clock));
  bar->add_one();
  clock.advance_ms(200);
  EXPECT_EQ(pipe.read(30), "1 / 3 [-->____] 33.33% ? p/s ?");
  bar.reset();
  EXPECT_EQ(pipe.read_rest(), "");
}

// The journal keeps each line as a record: whole lines only, the first once
// 30 s have passed, then one each 30 s counted from start (a late tick
// writes one line, not the ones it missed), and the final line; always 100
// wide, whatever the terminal's width. The speed is smoothed over every
// 200 ms tick as on a terminal: 10 domains a second throughout, then none.
TEST(ProgressBar, OnTheJournalWritesAWholeLineEveryThirtySecondsAndTheFinalLine) {
  Pipe pipe;
  ManualBarClock clock;
  ProgressBarOptions options = to_pipe(pipe, 40, &clock);
  options.kind = StreamKind::journal;
  auto bar = ProgressBar::start(1000, options);
  for (int tick = 0; tick < 300; ++tick) {  // to 60 s, two domains a tick
    add(*bar, 2);
    clock.advance_ms(200);
  }
  clock.advance_ms(95'000);  // stalled until 155 s
  bar->finish();

  const std::string out = pipe.read_rest();
  std::vector<std::string> lines;
  for (std::size_t at = 0, feed; (feed = out.find('\n', at)) != std::string::npos; at = feed + 1) {
    lines.push_back(out.substr(at, feed - at));
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << out;
  EXPECT_THAT(
      lines,
      testing::ElementsAre(
          "300 / 1000 [------------------>____________________________________________] 30.00% 10 p/s ETA 1m10s",
          "600 / 1000 [-------------------------------------->__________________________] 60.00% 10 p/s ETA 40s",
          "600 / 1000 [--------------------------------------->__________________________] 60.00% 9 p/s ETA 42s",
          "600 / 1000 [---------------------------------------->___________________________] 60.00% 4 p/s 2m35s"));
}

// The system clock: the first line comes one period after the start, not
// before.
TEST(ProgressBar, TheSteadyClockDrawsTheFirstLineAfterOnePeriod) {
  Pipe pipe;
  const auto started = std::chrono::steady_clock::now();
  auto bar = ProgressBar::start(4, ProgressBarOptions{pipe.writer(), [] { return 30; }});
  const std::string first = pipe.read(30);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(first, "0 / 4 [________] 0.00% ? p/s ?");
  bar->finish();
  EXPECT_THAT(pipe.read_rest(), testing::MatchesRegex(R"(0 / 4 \[_+\] 0\.00% \? p/s [1-9]00ms)"));
}

}  // namespace
}  // namespace dbupdate::console
