// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/connection.h"

#include <utility>

#include "store/mysql/auth.h"
#include "store/mysql/command.h"
#include "store/mysql/host_port.h"
#include "store/mysql/setting_file.h"
#include "store/mysql/socket.h"
#include "store/mysql/tls_stream.h"

namespace dbupdate::store::mysql {

namespace {

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// The PEM text of the key that server-public-key-path pins, checked to be a
// usable RSA public key.
ConnectionResult<std::string> read_pinned_key(const std::string& path) {
  auto pem = read_setting_file(path, kMaxKeyFileSize);
  if (!pem) {
    if (pem.error().text == "out of memory") return failure(client_error(ErrorKind::out_of_memory));
    return failure(public_key_error("the file of server-public-key-path cannot be read"));
  }
  if (auto usable = openssl_crypto().rsa_oaep_sha1_encrypt(*pem, "check"); !usable) {
    return failure(std::move(usable.error()));
  }
  return std::move(*pem);
}

TlsUse tls_use(SslMode mode) {
  if (mode == SslMode::disabled) return TlsUse::never;
  return mode == SslMode::preferred ? TlsUse::if_offered : TlsUse::required;
}

}  // namespace

ConnectionResult<std::unique_ptr<Connection>> Connection::open(const ConnectionParams& params,
                                                               std::shared_ptr<TlsContext> tls_context) {
  const ConnectionOptions& options = params.options;
  auto socket = TcpSocket::dial(params.address,
                                TimeLimits{options.connect_timeout, options.read_timeout, options.write_timeout});
  // Not a bad connection: nothing is gained by dialing again at once.
  if (!socket) return failure(network_error(std::move(socket.error().text)));
  const TlsUse tls = tls_use(options.ssl_mode);
  if (tls != TlsUse::never && !tls_context) tls_context = make_tls_context(params);
  if (tls == TlsUse::never) tls_context = nullptr;
  std::unique_ptr<Connection> connection(new Connection(std::move(*socket), std::move(tls_context)));
  std::string pinned_key;
  if (!options.server_public_key_path.empty()) {
    auto key = read_pinned_key(options.server_public_key_path);
    if (!key) {
      connection->close_stream();
      return std::unexpected(std::move(key.error()));
    }
    pinned_key = std::move(*key);
  }
  const LoginSettings settings{params.user, params.password, params.database,
                               tls,         pinned_key,      options.get_server_public_key};
  if (auto done = connection->run(login_machine(connection->channel_, settings)); !done) {
    connection->close_stream();
    return std::unexpected(std::move(done.error()));
  }
  return connection;
}

std::shared_ptr<TlsContext> make_tls_context(const ConnectionParams& params) {
  TlsSettings settings = TlsSettings::from(params.options,
                                           params.address.split ? params.address.split->host : std::string());
  settings.shared_roots = params.shared_roots;
  return std::make_shared<TlsContext>(std::move(settings));
}

std::expected<void, base::Error> Connection::switch_to_tls() {
  if (!tls_context_) return std::unexpected(base::Error{"this connection cannot use TLS"});
  // The TLS stream owns the socket from here on; when its handshake fails it
  // has closed it, and the connection is left with the moved-from, closed one.
  auto secure = TlsStream::start(std::move(socket_), *tls_context_);
  if (!secure) return std::unexpected(std::move(secure.error()));
  tls_ = std::move(*secure);
  return {};
}

Connection::~Connection() { close_stream(); }

void Connection::close_stream() {
  if (auto closed = stream().close(); !closed) Channel::log(closed.error().text);
}

template <typename T>
ConnectionResult<T> Connection::run(Machine<T> machine) {
  Step step = machine.start();
  while (step.want != Want::done && step.want != Want::failed) {
    switch (step.want) {
      case Want::write:
        if (check_before_write_) {
          // The idle connection may have been closed by the server meanwhile;
          // finding out now, before anything is written, lets the statement
          // go to a fresh connection instead.
          check_before_write_ = false;
          auto alive = channel_.framing.has_unread_input() ? std::expected<void, base::Error>(std::unexpected(
                                                                 base::Error{"unexpected read from socket"}))
                                                           : stream().check_alive();
          if (!alive) {
            Channel::log("closing bad idle connection: " + alive.error().text);
            close_stream();
            return bad_connection(network_error(std::move(alive.error().text)));
          }
        }
        if (auto written = stream().write_all(step.bytes); written) {
          step = machine.on_written();
        } else {
          step = machine.on_write_failed(written.error());
        }
        break;
      case Want::read: {
        const std::span<char> space = machine.input_space();
        if (auto count = stream().read_some(space.data(), space.size()); count) {
          step = machine.on_read(*count);
        } else {
          step = machine.on_read_failed(count.error());
        }
        break;
      }
      case Want::switch_to_tls: step = machine.on_switched_to_tls(switch_to_tls()); break;
      case Want::done:
      case Want::failed: break;
    }
  }
  if (channel_.state() == LinkState::closed) close_stream();
  return machine.take_result();
}

ConnectionResult<void> Connection::ready_for_command() {
  if (is_closed()) {
    const ClientError error = client_error(ErrorKind::invalid_connection);
    Channel::log(error.text);
    return bad_connection(error);
  }
  if (channel_.state() == LinkState::reply_unread) {
    const ClientError error = client_error(ErrorKind::busy_buffer);
    Channel::log(error.text);
    return bad_connection(error);
  }
  return {};
}

ConnectionResult<void> Connection::ping() {
  if (auto ready = ready_for_command(); !ready) return ready;
  return run(ping_machine(channel_));
}

ConnectionResult<std::uint64_t> Connection::execute(std::string_view statement) {
  if (auto ready = ready_for_command(); !ready) return std::unexpected(std::move(ready.error()));
  return run(query_machine(channel_, statement));
}

ConnectionResult<Rows> Connection::select(std::string_view statement) {
  if (auto ready = ready_for_command(); !ready) return std::unexpected(std::move(ready.error()));
  return run(select_machine(channel_, statement));
}

ConnectionResult<std::uint64_t> Connection::execute_prepared(std::string_view statement, std::string_view parameter) {
  if (auto ready = ready_for_command(); !ready) return std::unexpected(std::move(ready.error()));
  return run(prepared_statement_machine(channel_, statement, parameter));
}

void Connection::quit() {
  if (is_closed()) return;
  check_before_write_ = false;
  (void)run(quit_machine(channel_));
  close_stream();
}

}  // namespace dbupdate::store::mysql
