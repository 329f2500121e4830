// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where one transfer on the transport's handle stands, and what becomes of
// the body bytes that libcurl hands over in each phase. One value, changed
// only by the events below; no I/O, so tests drive it as a table.
//
//   head ──body bytes──▶ held ──┐
//    │                          ├─read()──▶ reading ─────┐
//    └──────────────────────────┴─discard()▶ discarding ─┤
//   (any of these) ──libcurl ended it──▶ ended ───────────┴─▶ detached
//
// Until its final response head has arrived the body is not taken: the first
// body bytes pause the transfer ("held"), and libcurl keeps them until the
// reader asks for the body. Reading takes the body into one buffer;
// discarding drops a short one (a followed redirect's), so that its
// connection can serve the next request. "ended" is libcurl's end of the
// transfer, with its result; "detached" is the transport's, which takes the
// handle back: nothing arrives after that.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "base/error.h"

namespace dbupdate::feed {

class TransferPhase {
 public:
  enum class Phase { head, held, reading, discarding, ended, detached };
  // What to do with a piece of the body.
  enum class Piece {
    hold,     // pause the transfer: libcurl keeps the bytes
    take,     // into the body
    drop,     // read and forget
    refuse,   // fail the transfer (a discarded body past its allowance)
  };

  Phase phase() const { return phase_; }

  // libcurl hands over `size` bytes of the body.
  Piece body_arrived(std::size_t size);
  // The reader wants the body in a buffer. True when libcurl holds bytes of
  // it and must be told to go on.
  bool read();
  // The reader drops the body when it holds at most `most` bytes. True as
  // for read().
  bool discard(std::size_t most);
  // A callback or a limit failed the transfer with `cause`; the first cause
  // is kept. libcurl ends the transfer next.
  void fail(base::Error cause);
  // libcurl has ended the transfer with `result`.
  void end(CURLcode result);
  // The transport has taken the transfer off its handle.
  void detach() { phase_ = Phase::detached; }

  // Whether libcurl still runs the transfer.
  bool running() const { return phase_ != Phase::ended && phase_ != Phase::detached; }
  // The first failure of ours, handed out once: the transport takes it when
  // libcurl has ended the transfer, and nothing is left after that.
  std::optional<base::Error> take_cause() { return std::exchange(cause_, std::nullopt); }
  // libcurl's result once it ended the transfer (CURLE_OK before).
  CURLcode result() const { return result_; }

 private:
  bool leave_head(Phase next);

  Phase phase_ = Phase::head;
  std::size_t discard_left_ = 0;
  std::optional<base::Error> cause_;
  CURLcode result_ = CURLE_OK;
};

}  // namespace dbupdate::feed
