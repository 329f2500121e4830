// SPDX-License-Identifier: Apache-2.0
#pragma once

// The byte stream under a connection: whatever carries the protocol's bytes
// (a TCP socket; a TLS session over one). The connection only moves bytes
// between its protocol machines and a stream, so a new transport is one more
// implementation of this interface.

#include <cstddef>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace dbupdate::store::mysql {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  struct WriteFailure {
    std::size_t written;  // bytes that went out before the failure
    base::Error cause;    // the network's text, e.g. "write tcp A->B: write: broken pipe"
    bool timed_out = false;  // the stream's time limit ended the wait
  };
  // Writes all of `bytes`, never raising SIGPIPE; on failure says how much
  // went out.
  virtual std::expected<void, WriteFailure> write_all(std::string_view bytes) = 0;

  struct ReadFailure {
    bool end_of_stream;  // the peer ended the stream; `cause` then reads "EOF"
    base::Error cause;
    bool timed_out = false;  // the stream's time limit ended the wait
  };
  // Waits for at least one byte and reads up to `capacity` into `out`.
  virtual std::expected<std::size_t, ReadFailure> read_some(char* out, std::size_t capacity) = 0;

  // The liveness check of a connection that sat idle: one read of at most
  // one byte, without waiting. Nothing to read means alive; otherwise the
  // cause: "EOF", "unexpected read from socket", or the stream's error.
  virtual std::expected<void, base::Error> check_alive() = 0;

  // Ends the stream; the cause when that fails. A closed stream stays closed.
  virtual std::expected<void, base::Error> close() = 0;

  virtual bool is_open() const = 0;
};

}  // namespace dbupdate::store::mysql
