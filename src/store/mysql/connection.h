// SPDX-License-Identifier: Apache-2.0
#pragma once

// One connection to the server: the byte mover between the protocol
// machines (login.h, command.h) and a ByteStream. It performs each step a
// machine asks for, keeps the connection's checks that need the stream (the
// liveness read before the first write on a reused connection, a command on
// a closed connection or a busy one) and closes the stream when a machine
// leaves the connection broken.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/connection_target.h"
#include "store/mysql/machine.h"
#include "store/mysql/login.h"
#include "store/mysql/tls_context.h"

namespace dbupdate::store::mysql {

// Makes a TLS stream over `plain` (which it takes over) once the login asks
// for it; the reason when the TLS handshake fails.
using TlsUpgrade =
    std::function<std::expected<std::unique_ptr<ByteStream>, base::Error>(std::unique_ptr<ByteStream> plain)>;

// The TLS context that the connections to `params` share.
std::shared_ptr<TlsContext> make_tls_context(const ConnectionParams& params);

class Connection {
 public:
  // Dials `params.address` and logs in, with the TLS and the time limits
  // that `params.options` ask for. Fails with the network's text when the
  // server cannot be reached or a time limit runs out; with the greeting,
  // TLS, login and server error texts; and with a bad connection when the
  // greeting cannot be read.
  // `tls_context` carries the TLS engine over from the connections before
  // (so the roots and keys are read once); made here when none is given.
  static ConnectionResult<std::unique_ptr<Connection>> open(const ConnectionParams& params,
                                                            std::shared_ptr<TlsContext> tls_context = nullptr);

  // Logs in over a stream that is already connected. `tls` and `upgrade`
  // say whether and how the stream is switched to TLS during the login; the
  // key of server-public-key-path is read first (its failure texts are
  // "server public key: ...").
  static ConnectionResult<std::unique_ptr<Connection>> open_on(std::unique_ptr<ByteStream> stream,
                                                               const ConnectionParams& params,
                                                               TlsUse tls = TlsUse::never, TlsUpgrade upgrade = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // COM_PING; success on the server's OK.
  ConnectionResult<void> ping();

  // COM_QUERY with `statement` byte for byte; rows and further results are
  // read and dropped. The affected-rows value of the first OK.
  ConnectionResult<std::uint64_t> execute(std::string_view statement);

  // COM_STMT_PREPARE, COM_STMT_EXECUTE with `parameter` as one string,
  // COM_STMT_CLOSE. The affected-rows value of the execute's OK.
  ConnectionResult<std::uint64_t> execute_prepared(std::string_view statement, std::string_view parameter);

  // The connection was taken from the idle list: the next write is preceded
  // by the liveness check.
  void mark_reused() { check_before_write_ = true; }

  bool is_closed() const { return !stream_->is_open(); }

  // COM_QUIT without waiting for an answer, then the stream is closed.
  void quit();

 private:
  explicit Connection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  // Runs `machine` to its end on the stream.
  template <typename T>
  ConnectionResult<T> run(Machine<T> machine);
  // A command may start: the connection is open and no reply is unread.
  ConnectionResult<void> ready_for_command();
  void close_stream();

  std::unique_ptr<ByteStream> stream_;
  TlsUpgrade upgrade_;
  Channel channel_;
  bool check_before_write_ = false;
};

}  // namespace dbupdate::store::mysql
