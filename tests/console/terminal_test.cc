// SPDX-License-Identifier: Apache-2.0
#include "console/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "progress_test_pty.h"

namespace dbupdate::console {
namespace {

// Checks the terminal queries on real descriptors. A pipe or an invalid descriptor gets the
// fallback width, while a pseudo-terminal reports the size last set on it, asked afresh on each
// call.
TEST(Terminal, APipeIsNoTerminalAndHasTheFallbackWidth) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_FALSE(is_terminal(ends[1]));
  EXPECT_EQ(columns_of(ends[1]), 100);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(columns_of(-1), 100);
}

TEST(Terminal, APseudoTerminalGivesItsCurrentColumnCount) {
  testing_pty::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_TRUE(is_terminal(pty.terminal()));
  ASSERT_TRUE(pty.set_columns(73));
  EXPECT_EQ(columns_of(pty.terminal()), 73);
  ASSERT_TRUE(pty.set_columns(120));  // resized: the next query sees it
  EXPECT_EQ(columns_of(pty.terminal()), 120);
  ASSERT_TRUE(pty.set_columns(0));
  // Zero is passed on as reported; the fallback of 100 does not replace it.
  EXPECT_EQ(columns_of(pty.terminal()), 0);
}

}  // namespace
}  // namespace dbupdate::console
