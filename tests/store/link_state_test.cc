// SPDX-License-Identifier: Apache-2.0
// The one rule for what a connection is fit for after a protocol machine.

#include "store/mysql/link_state.h"

#include <gtest/gtest.h>

namespace dbupdate::store::mysql {
namespace {

TEST(LinkState, ABrokenStreamClosesWhateverTheResultElseTheFailureSays) {
  const struct {
    const char* name;
    bool broke, failed;
    LinkState leaves, after;
  } cases[] = {
      {"success", false, false, LinkState::usable, LinkState::usable},
      {"the server's error", false, true, LinkState::usable, LinkState::usable},
      {"an error among the definitions", false, true, LinkState::reply_unread, LinkState::reply_unread},
      {"a reply out of step", false, true, LinkState::closed, LinkState::closed},
      {"a read or write that failed", true, true, LinkState::closed, LinkState::closed},
      {"a result that stands after COM_STMT_CLOSE could not be written", true, false, LinkState::usable,
       LinkState::closed},
      {"a command refused after the stream broke", true, true, LinkState::usable, LinkState::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_after(c.broke, c.failed, c.leaves), c.after);
  }
}

}  // namespace
}  // namespace dbupdate::store::mysql
