// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "base/outside_text.h"
#include "store/mysql/openssl_error.h"

namespace dbupdate::store::mysql {

namespace {

bool is_ip_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// What the TLS engine sees of the socket: a BIO of its own, so that writes
// pass MSG_NOSIGNAL (OpenSSL's socket BIO would raise SIGPIPE at a peer that
// went away), the liveness check can read without waiting, and a wait that
// the socket's time limit ended is told apart from a broken stream.
struct TlsStream::Peer {
  std::shared_ptr<const TlsContext::Engine> engine;
  SSL* ssl = nullptr;
  int fd = -1;
  bool dont_wait = false;
  bool timed_out = false;
  bool timed_out_writing = false;
  int last_errno = 0;
  bool usable = false;  // handshake done, no fatal error since

  ~Peer() { SSL_free(ssl); }  // frees the BIO too

  static Peer* of(BIO* bio) { return static_cast<Peer*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    Peer* peer = of(bio);
    BIO_clear_retry_flags(bio);
    while (true) {
      const ssize_t n = ::send(peer->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      peer->last_errno = errno;
      peer->timed_out = peer->timed_out_writing = errno == EAGAIN || errno == EWOULDBLOCK;
      return -1;
    }
  }

  static int read(BIO* bio, char* out, int size) {
    Peer* peer = of(bio);
    BIO_clear_retry_flags(bio);
    while (true) {
      const ssize_t n = ::recv(peer->fd, out, static_cast<std::size_t>(size), peer->dont_wait ? MSG_DONTWAIT : 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && peer->dont_wait) {
        BIO_set_retry_read(bio);
        return -1;
      }
      peer->last_errno = errno;
      peer->timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      return -1;
    }
  }

  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dbupdate mysql socket");
      BIO_meth_set_write(m, &Peer::write);
      BIO_meth_set_read(m, &Peer::read);
      BIO_meth_set_ctrl(m, &Peer::control);
      BIO_meth_set_create(m, [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      });
      return m;
    }();
    return kMethod;
  }

  enum class Outcome { data, would_wait, closed, failed };
  struct Failure {
    Outcome outcome;
    std::string cause;  // for failed: the cause without the operation
  };
  // Before each SSL call: forget what the last one met, in the error
  // queue too.
  void begin() {
    timed_out = timed_out_writing = false;
    last_errno = 0;
    clear_openssl_errors();
  }

  // Classifies the result `rc` of an SSL call.
  Failure classify(int rc) {
    const int kind = SSL_get_error(ssl, rc);
    switch (kind) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return {Outcome::would_wait, {}};
      case SSL_ERROR_ZERO_RETURN: usable = false; return {Outcome::closed, {}};
      case SSL_ERROR_SYSCALL:
        usable = false;
        ERR_clear_error();
        if (timed_out) return {Outcome::failed, "i/o timeout"};
        if (last_errno != 0) return {Outcome::failed, base::errno_text(last_errno)};
        return {Outcome::closed, {}};
      default: usable = false; return {Outcome::failed, "tls: " + openssl_failure_cause()};
    }
  }
};

TlsStream::TlsStream(TcpSocket socket) : socket_(std::move(socket)), peer_(std::make_unique<Peer>()) {}

TlsStream::~TlsStream() = default;

std::expected<std::unique_ptr<TlsStream>, base::Error> TlsStream::start(TcpSocket socket, const TlsSettings& settings) {
  TlsContext context(settings);
  // The stream keeps its share of the engine; the context may go.
  return start(std::move(socket), context);
}

std::expected<std::unique_ptr<TlsStream>, base::Error> TlsStream::start(TcpSocket socket, TlsContext& context) {
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket)));
  Peer& peer = *stream->peer_;
  auto fail = [&stream](std::string text) {
    (void)stream->socket_.close();
    return std::unexpected(base::Error{std::move(text)});
  };
  const TlsSettings& settings = context.settings();
  auto engine = context.engine();
  if (!engine) return fail(std::move(engine.error().text));
  peer.engine = std::move(*engine);
  peer.fd = stream->socket_.fd();
  clear_openssl_errors();
  peer.ssl = SSL_new(peer.engine->context);
  BIO* bio = peer.ssl != nullptr ? BIO_new(Peer::method()) : nullptr;
  if (bio == nullptr) return fail(openssl_failure_cause("out of memory"));
  BIO_set_data(bio, &peer);
  SSL_set_bio(peer.ssl, bio, bio);

  const bool ip = is_ip_address(settings.host);
  if (!ip && !settings.host.empty() && SSL_set_tlsext_host_name(peer.ssl, settings.host.c_str()) != 1) {
    return fail(openssl_failure_cause());
  }
  if (settings.mode == SslMode::verify_identity) {
    X509_VERIFY_PARAM* param = SSL_get0_param(peer.ssl);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), settings.host.size());
    if (set != 1 || settings.host.empty()) {
      const std::string cause = openssl_failure_cause();
      if (cause == "out of memory") return fail(cause);
      return fail("DB_HOST cannot be checked against the server's certificate");
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }

  peer.begin();
  const int rc = SSL_connect(peer.ssl);
  if (rc != 1) {
    const long verified = SSL_get_verify_result(peer.ssl);
    const Peer::Failure failure = peer.classify(rc);
    const std::string prefix = "handshake with " + stream->socket_.remote_address() + ": ";
    if (settings.mode >= SslMode::verify_ca && verified != X509_V_OK) {
      std::string text = prefix + "the server's certificate is refused: " + X509_verify_cert_error_string(verified);
      if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text += " (it does not name DB_HOST " + base::escape_outside_text(settings.host, 256) + ")";
      } else {
        text += " (check ssl-ca)";
      }
      return fail(std::move(text));
    }
    if (failure.outcome == Peer::Outcome::closed) return fail(prefix + "EOF");
    if (peer.timed_out) {
      return fail(stream->socket_.timed_out_text(peer.timed_out_writing ? "write" : "read"));
    }
    return fail(prefix + failure.cause);
  }
  peer.usable = true;
  return stream;
}

std::expected<void, TlsStream::WriteFailure> TlsStream::write_all(std::string_view bytes) {
  std::size_t written = 0;
  if (!socket_.is_open()) return std::unexpected(WriteFailure{0, base::Error{"use of closed network connection"}});
  Peer& peer = *peer_;
  if (!peer.usable) return std::unexpected(WriteFailure{0, base::Error{"use of a broken TLS connection"}});
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    peer.begin();
    const int n = SSL_write(peer.ssl, bytes.data() + written, static_cast<int>(chunk));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    const Peer::Failure failure = peer.classify(n);
    const std::string cause = failure.outcome == Peer::Outcome::closed ? "EOF" : failure.cause;
    if (peer.timed_out) {
      return std::unexpected(WriteFailure{written, base::Error{socket_.timed_out_text("write")}, true});
    }
    return std::unexpected(WriteFailure{written, base::Error{socket_.describe("write") + cause}});
  }
  return {};
}

std::expected<std::size_t, TlsStream::ReadFailure> TlsStream::read_some(char* out, std::size_t capacity) {
  if (!socket_.is_open()) return std::unexpected(ReadFailure{false, base::Error{"use of closed network connection"}});
  Peer& peer = *peer_;
  if (!peer.usable) return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
  while (true) {
    peer.begin();
    const int n = SSL_read(peer.ssl, out, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    const Peer::Failure failure = peer.classify(n);
    switch (failure.outcome) {
      case Peer::Outcome::would_wait: continue;  // a blocking socket: only after records that carried no data
      case Peer::Outcome::closed: return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
      default:
        if (peer.timed_out) {
          return std::unexpected(ReadFailure{false, base::Error{socket_.timed_out_text("read")}, true});
        }
        return std::unexpected(ReadFailure{false, base::Error{socket_.describe("read") + failure.cause}});
    }
  }
}

std::expected<void, base::Error> TlsStream::check_alive() {
  if (!socket_.is_open()) return std::unexpected(base::Error{"use of closed network connection"});
  Peer& peer = *peer_;
  if (!peer.usable) return std::unexpected(base::Error{"EOF"});
  if (SSL_pending(peer.ssl) > 0) return std::unexpected(base::Error{"unexpected read from socket"});
  char byte = 0;
  // Records read ahead but not yet looked at count as waiting bytes.
  if (SSL_has_pending(peer.ssl) == 0) {
    // The common case costs one system call: nothing at all waiting.
    ssize_t n = 0;
    do {
      n = ::recv(peer.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(base::Error{"EOF"});
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(base::Error{socket_.describe("read") + base::errno_text(errno)});
    }
  }
  // Records are waiting: let TLS read them without waiting for more. A
  // session ticket leaves nothing to read; a close_notify, an alert or data
  // means the connection cannot be used for the next command.
  peer.dont_wait = true;
  peer.begin();
  const int got = SSL_read(peer.ssl, &byte, 1);
  const Peer::Failure failure = got > 0 ? Peer::Failure{Peer::Outcome::data, {}} : peer.classify(got);
  peer.dont_wait = false;
  switch (failure.outcome) {
    case Peer::Outcome::would_wait: return {};
    case Peer::Outcome::closed: return std::unexpected(base::Error{"EOF"});
    case Peer::Outcome::data: peer.usable = false; return std::unexpected(base::Error{"unexpected read from socket"});
    case Peer::Outcome::failed: break;
  }
  return std::unexpected(base::Error{socket_.describe("read") + failure.cause});
}

std::expected<void, base::Error> TlsStream::close() {
  if (!socket_.is_open()) return {};
  if (peer_->usable) {
    // One close_notify; the server's answer is not waited for.
    (void)SSL_shutdown(peer_->ssl);
    ERR_clear_error();
    peer_->usable = false;
  }
  return socket_.close();
}

std::string TlsStream::version() const { return peer_->ssl != nullptr ? SSL_get_version(peer_->ssl) : ""; }

}  // namespace dbupdate::store::mysql
