// SPDX-License-Identifier: Apache-2.0
#include "feed/transfer_phase.h"

#include <utility>

namespace dbupdate::feed {

TransferPhase::Piece TransferPhase::body_arrived(std::size_t size) {
  switch (phase_) {
    case Phase::head:
    case Phase::held:
      // Sending ends with the head; libcurl keeps these bytes for the read.
      phase_ = Phase::held;
      return Piece::hold;
    case Phase::reading: return Piece::take;
    case Phase::discarding:
      // A body longer than the rest of the allowance ends the transfer with
      // a write error, which closes its connection.
      if (size > discard_left_) return Piece::refuse;
      discard_left_ -= size;
      return Piece::drop;
    case Phase::ended:
    case Phase::detached: break;
  }
  return Piece::refuse;
}

bool TransferPhase::leave_head(Phase next) {
  const bool held = phase_ == Phase::held;
  if (phase_ == Phase::head || held) phase_ = next;
  return held;
}

bool TransferPhase::read() { return leave_head(Phase::reading); }

bool TransferPhase::discard(std::size_t most) {
  discard_left_ = most;
  return leave_head(Phase::discarding);
}

void TransferPhase::fail(base::Error cause) {
  if (!cause_) cause_ = std::move(cause);
}

void TransferPhase::end(CURLcode result) {
  if (phase_ == Phase::detached) return;
  phase_ = Phase::ended;
  result_ = result;
}

}  // namespace dbupdate::feed
