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
#include <memory>
#include <string_view>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/command.h"
#include "store/mysql/connection_target.h"
#include "store/mysql/login.h"
#include "store/mysql/machine.h"
#include "store/mysql/socket.h"
#include "store/mysql/tls_context.h"
#include "store/mysql/tls_stream.h"

namespace dbupdate::store::mysql {

// The TLS context that the connections to `params` share.
std::shared_ptr<TlsContext> make_tls_context(const ConnectionParams& params);

class Connection {
 public:
  // Dials `params.address` and logs in, with the TLS and the time limits
  // that `params.options` ask for; the key of server-public-key-path is read
  // first (its failure texts are "server public key: ..."). Fails with the
  // network's text when the server cannot be reached or a time limit runs
  // out; with the greeting, TLS, login and server error texts; and with a
  // bad connection when the greeting cannot be read. `tls_context` carries
  // the TLS engine over from the connections before (so the roots and keys
  // are read once); made here when none is given.
  static ConnectionResult<std::unique_ptr<Connection>> open(const ConnectionParams& params,
                                                            std::shared_ptr<TlsContext> tls_context = nullptr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // COM_PING; success on the server's OK.
  ConnectionResult<void> ping();

  // COM_QUERY with `statement` byte for byte; rows and further results are
  // read and dropped. The affected-rows value of the first OK.
  ConnectionResult<std::uint64_t> execute(std::string_view statement);

  // COM_QUERY with a query whose rows are read (see select_machine).
  ConnectionResult<Rows> select(std::string_view statement);

  // COM_STMT_PREPARE, COM_STMT_EXECUTE with `parameter` as one string,
  // COM_STMT_CLOSE. The affected-rows value of the execute's OK.
  ConnectionResult<std::uint64_t> execute_prepared(std::string_view statement, std::string_view parameter);

  // The connection was taken from the idle list: the next write is preceded
  // by the liveness check.
  void mark_reused() { check_before_write_ = true; }

  bool is_closed() const { return !stream().is_open(); }

  // COM_QUIT without waiting for an answer, then the stream is closed.
  void quit();

 private:
  Connection(TcpSocket socket, std::shared_ptr<TlsContext> tls_context)
      : socket_(std::move(socket)), tls_context_(std::move(tls_context)) {}

  // Runs `machine` to its end on the stream.
  template <typename T>
  ConnectionResult<T> run(Machine<T> machine);
  // A command may start: the connection is open and no reply is unread.
  ConnectionResult<void> ready_for_command();
  // Hands the TCP socket over to a TLS stream, which runs its handshake.
  std::expected<void, base::Error> switch_to_tls();
  // What carries the bytes: the TCP socket, or the TLS stream over it.
  ByteStream& stream() { return tls_ ? static_cast<ByteStream&>(*tls_) : socket_; }
  const ByteStream& stream() const { return tls_ ? static_cast<const ByteStream&>(*tls_) : socket_; }
  void close_stream();

  TcpSocket socket_;  // until the switch to TLS takes it over
  std::unique_ptr<TlsStream> tls_;
  std::shared_ptr<TlsContext> tls_context_;  // none: TLS is never used
  Channel channel_;
  bool check_before_write_ = false;
};

}  // namespace dbupdate::store::mysql
