// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a connection is fit for once a protocol machine has ended, and the
// one rule that decides it. The channel holds the value; it changes only
// when a machine ends (Channel::end_machine), from how it ended.

namespace dbupdate::store::mysql {

enum class LinkState {
  usable,
  reply_unread,  // part of a reply was left unread: the next command meets "busy buffer"
  closed,        // the connection is broken or out of step: it must be closed
};

// The state after a machine that ended with success (`failed` false) or
// with a failure that leaves `failure_leaves`, when the stream `broke`
// during it (a read or write failed, the framing lost its place, the switch
// to TLS failed): a broken stream closes the connection whatever the
// result (a COM_STMT_CLOSE or COM_QUIT that could not be written leaves the
// command's result standing); otherwise a failure leaves what it says, and
// success leaves the connection usable.
constexpr LinkState link_after(bool broke, bool failed, LinkState failure_leaves) {
  if (broke) return LinkState::closed;
  return failed ? failure_leaves : LinkState::usable;
}

}  // namespace dbupdate::store::mysql
