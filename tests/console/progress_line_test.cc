// SPDX-License-Identifier: Apache-2.0
#include "console/progress_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace dbupdate::console {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMilli = 1'000'000;

struct LineCase {
  const char* what;
  ProgressState state;
  std::string line;
};

class ProgressLineTest : public testing::TestWithParam<LineCase> {};

// A failure names its case rather than dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

// The test's name is the case's own: letters and digits kept, every run of
// anything else one "_" ("total 0: count alone" -> total_0_count_alone), so
// that `ctest -R` can pick a case and the name is the same in every build.
std::string case_name(const testing::TestParamInfo<LineCase>& info) {
  std::string name;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) != 0) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

TEST_P(ProgressLineTest, BuildsTheLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(progress_line(c.state), c.line) << c.what;
}

// {width, total, count, speed, finished, elapsed}
// clang-format off: one case a line, its state and its line side by side.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineTest,
    testing::Values(
        LineCase{"nothing done, no speed yet", {60, 345, 0, 0, false, 0},
                 "0 / 345 [____________________________________] 0.00% ? p/s ?"},
        LineCase{"running at 12 per second", {60, 345, 180, 12, false, 0},
                 "180 / 345 [------------->____________] 52.17% 12 p/s ETA 13s"},
        LineCase{"final line after 38 s", {60, 345, 345, 345.0 / 38, true, 38 * kSecond},
                 "345 / 345 [------------------------------] 100.00% 9 p/s 38s"},
        LineCase{"one done: the head alone", {40, 100, 1, 0, false, 0}, "1 / 100 [>_______________] 1.00% ? p/s ?"},
        LineCase{"speed halves round up", {60, 345, 180, 12.5, false, 0},
                 "180 / 345 [------------->____________] 52.17% 13 p/s ETA 13s"},
        LineCase{"total 0: count alone, empty bar", {40, 0, 5, 0, false, 0}, "5 [_________________________] ?% ? p/s ?"},
        LineCase{"total 0 with a speed: negative ETA", {40, 0, 5, 2, false, 0}, "5 [___________________] ?% 2 p/s ETA -2s"},
        LineCase{"total 0, finished", {40, 0, 0, 0, true, 0}, "0 [________________________] ?% ? p/s 0s"},
        LineCase{"negative total: bar against its magnitude", {40, -10, 5, 0, false, 0},
                 "5 [------------>____________] ?% ? p/s ?"},
        LineCase{"count past the total while running", {50, 100, 105, 1.5, false, 0},
                 "105 / 100 [--------------->] 105.00% 2 p/s ETA -3s"},
        LineCase{"count past the total, finished", {50, 100, 105, 2, true, 38 * kSecond},
                 "105 / 100 [--------------------] 105.00% 2 p/s 38s"},
        LineCase{"count at the total before finish keeps the head", {50, 100, 100, 4, false, 0},
                 "100 / 100 [---------------->] 100.00% 4 p/s ETA 0s"},
        LineCase{"count at the total after finish", {50, 100, 100, 4, true, 25 * kSecond},
                 "100 / 100 [--------------------] 100.00% 4 p/s 25s"},
        LineCase{"finished short of the total keeps the head", {40, 100, 50, 4, true, 12 * kSecond},
                 "50 / 100 [----->______] 50.00% 4 p/s 12s"},
        LineCase{"ETA under a second", {50, 100, 99, 2, false, 0}, "99 / 100 [------------------>] 99.00% 2 p/s ETA 0s"},
        LineCase{"empty loop's final line", {40, 10, 0, 0, true, 3 * kMilli}, "0 / 10 [________________] 0.00% ? p/s 0s"},
        LineCase{"bar of three cells", {25, 345, 0, 0, false, 0}, "0 / 345 [_] 0.00% ? p/s ?"},
        LineCase{"bar of two cells", {24, 345, 0, 0, false, 0}, "0 / 345 [] 0.00% ? p/s ?"},
        LineCase{"bar of one cell", {23, 345, 0, 0, false, 0}, "0 / 345 [ 0.00% ? p/s ?"},
        LineCase{"no room for the bar: its spaces stay", {22, 345, 0, 0, false, 0}, "0 / 345  0.00% ? p/s ?"},
        LineCase{"narrower still: cut at the width", {20, 345, 0, 0, false, 0}, "0 / 345  0.00% ? p/s"},
        LineCase{"one column", {1, 345, 0, 0, false, 0}, "0"},
        LineCase{"zero columns", {0, 345, 12, 3, false, 0}, ""}),
    case_name);
// clang-format on

TEST(ProgressLine, IsExactlyTheWidthWhateverTheValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // clang-format off: one state a line.
  const ProgressState states[] = {
      {0, kMax, 1, 1e-300, false, 0},  // a speed decayed almost to nothing
      {0, kMin, kMax, 3, false, 0},
      {0, 1, kMax, 1e30, true, kMax},
      {0, 3, 1, 0.4, false, 0},
      {0, 7, 3, 2, true, 999 * kMilli},
  };
  // clang-format on
  for (ProgressState state : states) {
    for (int width = 0; width <= 130; ++width) {
      state.width = width;
      EXPECT_EQ(progress_line(state).size(), static_cast<std::size_t>(width))
          << "total " << state.total << " count " << state.count << " width " << width;
    }
  }
}

TEST(FinishedElapsedText, RoundsToTenthsThenWholeSeconds) {
  const struct {
    std::int64_t elapsed_ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {49'999'999, "0s"},
      {50 * kMilli, "100ms"},  // halves away from zero
      {100 * kMilli, "100ms"},
      {949 * kMilli, "900ms"},
      {950 * kMilli, "1.0s"},
      {kSecond, "1.0s"},
      {1'250 * kMilli, "1.3s"},
      {9'949'999'999, "9.9s"},
      {9'950 * kMilli, "10s"},  // from here on whole seconds
      {44'499 * kMilli, "44s"},
      {44'500 * kMilli, "45s"},
      {59'500 * kMilli, "1m0s"},
      {65 * kSecond, "1m5s"},
      {3600 * kSecond, "1h0m0s"},
      {7203 * kSecond, "2h0m3s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m17s"},
  };
  for (const auto& c : cases) EXPECT_EQ(finished_elapsed_text(c.elapsed_ns), c.text) << c.elapsed_ns;
}

TEST(WholeSecondsText, LeavesOutLeadingZeroUnitsAndKeepsInnerOnes) {
  EXPECT_EQ(whole_seconds_text(0), "0s");
  EXPECT_EQ(whole_seconds_text(45), "45s");
  EXPECT_EQ(whole_seconds_text(60), "1m0s");
  EXPECT_EQ(whole_seconds_text(65), "1m5s");
  EXPECT_EQ(whole_seconds_text(7203), "2h0m3s");
  EXPECT_EQ(whole_seconds_text(-3), "-3s");
  EXPECT_EQ(whole_seconds_text(-3725), "-1h2m5s");
  EXPECT_EQ(whole_seconds_text(std::numeric_limits<std::int64_t>::min()), "-2562047788015215h30m8s");
}

TEST(RedrawBytes, FramesTerminalLinesAndLeavesOtherLinesBare) {
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::terminal, Redraw::running), "\rabc   ");
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::terminal, Redraw::last), "\rabc   \n");
  EXPECT_EQ(redraw_bytes("abcdef", 6, StreamKind::terminal, Redraw::running), "\rabcdef");
  EXPECT_EQ(redraw_bytes("", 0, StreamKind::terminal, Redraw::running), "\r");
  EXPECT_EQ(redraw_bytes("", 0, StreamKind::terminal, Redraw::last), "\r\n");
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::other, Redraw::running), "abc");
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::other, Redraw::last), "abc");
  EXPECT_EQ(redraw_bytes("", 0, StreamKind::other, Redraw::last), "");
}

TEST(RedrawBytes, GivesTheJournalWholeLinesOnly) {
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::journal, Redraw::running), "abc\n");
  EXPECT_EQ(redraw_bytes("abc", 6, StreamKind::journal, Redraw::last), "abc\n");
  EXPECT_EQ(redraw_bytes("", 0, StreamKind::journal, Redraw::last), "");
}

}  // namespace
}  // namespace dbupdate::console
