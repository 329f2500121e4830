// SPDX-License-Identifier: Apache-2.0
#pragma once

// The failure of a protocol machine, as the connection and the SQL layer
// see it: the client's failure, whether the command provably never took
// effect (so that it may be repeated on another connection), and what the
// connection is fit for afterwards.

#include <expected>
#include <utility>

#include "store/mysql/client_error.h"
#include "store/mysql/link_state.h"

namespace dbupdate::store::mysql {

struct ConnectionError {
  ClientError error;
  // The command provably never took effect: the SQL layer may try it again
  // on another connection.
  bool bad_connection = false;
  // What the failure leaves the connection fit for (a broken stream closes
  // it whatever this says; see link_after).
  LinkState leaves = LinkState::usable;
};

template <typename T>
using ConnectionResult = std::expected<T, ConnectionError>;

// A failure after which the connection can go on: the server's error, a
// refusal of the client's own before anything was sent.
inline std::unexpected<ConnectionError> failure(ClientError error) {
  return std::unexpected(ConnectionError{std::move(error), false, LinkState::usable});
}
// A failure that leaves the stream out of step with the protocol (a reply
// that does not fit, a login that cannot go on): the connection goes.
inline std::unexpected<ConnectionError> out_of_step(ClientError error) {
  return std::unexpected(ConnectionError{std::move(error), false, LinkState::closed});
}
// A failure that proves the command never took effect.
inline std::unexpected<ConnectionError> bad_connection(ClientError error) {
  return std::unexpected(ConnectionError{std::move(error), true, LinkState::closed});
}

}  // namespace dbupdate::store::mysql
