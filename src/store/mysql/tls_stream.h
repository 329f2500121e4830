// SPDX-License-Identifier: Apache-2.0
#pragma once

// TLS over the connection's TCP stream, on OpenSSL's libssl: TLS 1.2 and 1.3
// only, SNI when the host is a name, and the certificate checks of the
// ssl-mode option. The stream is made after the plain greeting and the SSL
// request packet; from then on every byte of the connection goes through it.
//
// Failure texts follow the TCP stream's ("read tcp L->R: ..."); the waits are
// bounded by the socket's own time limits, and a timed-out wait reads
// "... i/o timeout". A close_notify or an alert from the server ends the
// stream like the end of the TCP stream does.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/socket.h"
#include "store/mysql/tls_context.h"

namespace dbupdate::store::mysql {

class TlsStream final : public ByteStream {
 public:
  // Runs the TLS handshake over `socket` and takes it over. Fails, with the
  // socket closed, when a file of the settings cannot be used, when the
  // handshake fails or times out, and under verify_ca / verify_identity when
  // the server's certificate does not verify or names another host; the
  // texts name the option at fault, never a file's contents (the client
  // puts "TLS: " before them).
  static std::expected<std::unique_ptr<TlsStream>, base::Error> start(TcpSocket socket, TlsContext& context);
  // The same with a context of its own (tests).
  static std::expected<std::unique_ptr<TlsStream>, base::Error> start(TcpSocket socket, const TlsSettings& settings);

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream() override;

  // Writes all of `bytes` inside TLS, never raising SIGPIPE.
  std::expected<void, WriteFailure> write_all(std::string_view bytes) override;

  // Reads at least one byte, at most `capacity`; "EOF" at a close_notify or
  // the end of the TCP stream.
  std::expected<std::size_t, ReadFailure> read_some(char* out, std::size_t capacity) override;

  // The liveness check of an idle connection, without waiting: alive when
  // nothing arrived but TLS's own housekeeping (a session ticket); "EOF"
  // after a close_notify or the end of the stream, "unexpected read from
  // socket" for data, the alert or the socket's error otherwise.
  std::expected<void, base::Error> check_alive() override;

  // Sends close_notify (without waiting for the server's) and closes the socket.
  std::expected<void, base::Error> close() override;

  bool is_open() const override { return socket_.is_open(); }

  // The protocol version agreed on, such as "TLSv1.3" (tests, logs).
  std::string version() const;

  struct Peer;  // the socket's side of the TLS engine

 private:
  TlsStream(TcpSocket socket);

  TcpSocket socket_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace dbupdate::store::mysql
