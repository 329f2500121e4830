#include "console/progress_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/terminal.h"
#include "progress_test_pty.h"

namespace dbupdate::console {
namespace {

using namespace std::chrono_literals;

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
  void close_writer() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }
  // Closes the writing end and reads everything that was written.
  std::string read_all() {
    close_writer();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int ends_[2];
};

ProgressBarOptions to_pipe(const Pipe& pipe, int columns) {
  return ProgressBarOptions{pipe.writer(), [columns] { return columns; }};
}

// Bare lines of a fixed width arrive back to back; cut them apart.
std::vector<std::string> split_lines(const std::string& out, std::size_t width) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size(); at += width) lines.push_back(out.substr(at, width));
  return lines;
}

TEST(ProgressBar, LoopEndingBeforeTheFirstTickDrawsOnlyTheFinalLine) {
  Pipe pipe;
  auto bar = ProgressBar::start(10, to_pipe(pipe, 40));
  bar->finish();
  const std::string out = pipe.read_all();
  EXPECT_EQ(out.size(), 40u) << out;
  EXPECT_THAT(out, testing::MatchesRegex(R"(0 / 10 \[_+\] 0\.00% \? p/s (0s|[1-9]00ms))")) << out;
}

TEST(ProgressBar, ShowsQuestionMarksFirstAndASpeedFromTheFourthRedraw) {
  Pipe pipe;
  constexpr std::size_t kWidth = 80;
  const auto started = std::chrono::steady_clock::now();
  auto bar = ProgressBar::start(2000, to_pipe(pipe, kWidth));
  while (std::chrono::steady_clock::now() - started < 1050ms) {
    bar->add_one();
    std::this_thread::sleep_for(1ms);
  }
  bar->finish();
  const std::string out = pipe.read_all();

  ASSERT_EQ(out.size() % kWidth, 0u) << out;
  const std::vector<std::string> lines = split_lines(out, kWidth);
  ASSERT_GE(lines.size(), 5u) << out;  // ticks at 200 ms .. 1 s, then the final line
  const std::string unknown(R"([0-9]+ / 2000 \[[->_]+\] [0-9]+\.[0-9][0-9]% \? p/s \?)");
  const std::string known(R"([0-9]+ / 2000 \[[->_]+\] [0-9]+\.[0-9][0-9]% [1-9][0-9]* p/s ETA [0-9]+s)");
  const std::string final_line(R"([0-9]+ / 2000 \[-*>?_*\] [0-9]+\.[0-9][0-9]% [1-9][0-9]* p/s [0-9]\.[0-9]s)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& expected = i < 3 ? unknown : i + 1 < lines.size() ? known : final_line;
    EXPECT_THAT(lines[i], testing::MatchesRegex(expected)) << "redraw " << i + 1 << ": " << lines[i];
  }
}

TEST(ProgressBar, FinishReturnsOnlyAfterTheFinalTerminalLine) {
  testing_pty::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.set_columns(50));
  const int terminal = pty.terminal();
  auto bar = ProgressBar::start(5, ProgressBarOptions{terminal, [terminal] { return columns_of(terminal); }});
  for (int i = 0; i < 5; ++i) bar->add_one();
  std::this_thread::sleep_for(300ms);  // one tick at 50 columns
  ASSERT_TRUE(pty.set_columns(70));    // the next tick draws at the new width
  std::this_thread::sleep_for(200ms);
  bar->finish();
  ASSERT_EQ(::write(terminal, "after\n", 6), 6);
  std::this_thread::sleep_for(450ms);  // two more periods: nothing may follow
  bar->finish();                       // does nothing
  bar.reset();
  const std::string out = pty.drain();

  const std::string tail = "\nafter\n";
  ASSERT_GT(out.size(), tail.size());
  ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  const std::string redraws = out.substr(0, out.size() - tail.size());
  EXPECT_EQ(redraws.find('\n'), std::string::npos) << "one line feed only, after the final line";

  std::vector<std::string> lines;
  for (std::size_t at = redraws.find('\r'); at != std::string::npos;) {
    std::size_t next = redraws.find('\r', at + 1);
    lines.push_back(redraws.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  ASSERT_EQ(redraws.front(), '\r');
  ASSERT_GE(lines.size(), 3u) << redraws;
  EXPECT_EQ(lines.front().size(), 50u);
  EXPECT_THAT(lines.front(), testing::MatchesRegex(R"(5 / 5 \[-+>\] 100\.00% \? p/s \?)")) << lines.front();
  EXPECT_EQ(lines.back().size(), 70u);
  EXPECT_THAT(lines.back(), testing::MatchesRegex(R"(5 / 5 \[-+\] 100\.00% [0-9]+ p/s [0-9]00ms)")) << lines.back();
}

TEST(ProgressBar, DroppedWithoutFinishDrawsNoFinalLine) {
  Pipe pipe;
  auto bar = ProgressBar::start(3, to_pipe(pipe, 30));
  bar->add_one();
  std::this_thread::sleep_for(300ms);
  bar.reset();
  const std::string out = pipe.read_all();
  ASSERT_EQ(out.size(), 30u) << out;
  EXPECT_THAT(out, testing::MatchesRegex(R"(1 / 3 \[-*>_*\] 33\.33% \? p/s \?)")) << out;
}

}  // namespace
}  // namespace dbupdate::console
