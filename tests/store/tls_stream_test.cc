// SPDX-License-Identifier: Apache-2.0
// The TLS stream against a loopback TLS peer that uses the `mariadb_tls`
// fixture's certificates: the checks of each ssl-mode, SNI, the client
// certificate, reads and writes, and what the liveness check makes of a
// close_notify, data or a silent peer, whatever an earlier failure left in
// the error queue.

#include "store/mysql/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "tls_peer.h"

namespace dbupdate::store::mysql {
namespace {

using testing::TlsPeer;

// Connects a real TlsStream over loopback to a TlsPeer whose script runs in a thread of its own,
// then checks the error text or how the stream behaves afterwards. A peer serves one connection,
// so each attempt gets a new one. Where the order of the two sides matters, promises hold one back
// until the other has reached a given point. What the peer recorded is read only after wait().
class TlsStreamTest : public testing::TlsFixtureTest {
 protected:
  std::expected<std::unique_ptr<TlsStream>, base::Error> connect(const TlsPeer& peer, const TlsSettings& settings) {
    auto socket = TcpSocket::dial(peer.address());
    EXPECT_TRUE(socket) << socket.error().text;
    return TlsStream::start(std::move(*socket), settings);
  }

  // An empty `ca` means the fixture's own CA, so a test that wants no CA file must clear ca_file
  // afterwards.
  TlsSettings settings(SslMode mode, std::string host, std::string ca = "") {
    TlsSettings s;
    s.mode = mode;
    s.host = std::move(host);
    s.ca_file = ca.empty() ? files.ca : ca;
    return s;
  }
};

void say_hello(SSL* ssl, int) {
  if (ssl != nullptr) SSL_write(ssl, "hello", 5);
}

// The connection goes to the peer's loopback address in every case; `host` is only the name to be
// checked. That is why "db.invalid" still connects under required and verify-ca, and fails only
// under verify-identity.
TEST_F(TlsStreamTest, EachModeChecksWhatItPromises) {
  const std::string refused = "handshake with 127.0.0.1:";
  const struct {
    const char* name;
    SslMode mode;
    std::string host, ca;
    std::string error;  // the end of the failure text; empty: connects
  } cases[] = {
      {"required checks nothing", SslMode::required, "db.invalid", files.wrong_ca, ""},
      {"verify-ca with the right CA", SslMode::verify_ca, "db.invalid", files.ca, ""},
      {"verify-ca with another CA", SslMode::verify_ca, "localhost", files.wrong_ca,
       "the server's certificate is refused: unable to get local issuer certificate (check ssl-ca)"},
      {"verify-identity by name", SslMode::verify_identity, "localhost", files.ca, ""},
      {"verify-identity by IP address", SslMode::verify_identity, "127.0.0.1", files.ca, ""},
      {"verify-identity, another name", SslMode::verify_identity, "db.invalid", files.ca,
       "the server's certificate is refused: hostname mismatch (it does not name DB_HOST db.invalid)"},
      {"verify-identity, another address", SslMode::verify_identity, "127.0.0.2", files.ca,
       "the server's certificate is refused: IP address mismatch (it does not name DB_HOST 127.0.0.2)"},
      {"verify-identity, another CA", SslMode::verify_identity, "localhost", files.wrong_ca,
       "the server's certificate is refused: unable to get local issuer certificate (check ssl-ca)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(files, say_hello);
    auto stream = connect(peer, settings(c.mode, c.host, c.ca));
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error().text;
      char buffer[16];
      // On TLS 1.3 the server's session tickets can come ahead of the data, and this read has to
      // get past them.
      auto got = (*stream)->read_some(buffer, sizeof buffer);
      ASSERT_TRUE(got) << got.error().cause.text;
      EXPECT_EQ(std::string_view(buffer, *got), "hello");
    } else {
      ASSERT_FALSE(stream);
      // Only the start and the end are compared, because the peer's port between them differs from
      // run to run.
      EXPECT_TRUE(stream.error().text.starts_with(refused)) << stream.error().text;
      EXPECT_TRUE(stream.error().text.ends_with(c.error)) << stream.error().text;
    }
  }
}

TEST_F(TlsStreamTest, ServerNameOnlyForNamesAndOnlyTls12OrLater) {
  {
    TlsPeer peer(files, say_hello);
    ASSERT_TRUE(connect(peer, settings(SslMode::verify_identity, "localhost")));
    peer.wait();
    EXPECT_EQ(peer.server_name(), "localhost");
  }
  {
    TlsPeer peer(files, say_hello);
    auto stream = connect(peer, settings(SslMode::verify_identity, "127.0.0.1"));
    ASSERT_TRUE(stream);
    peer.wait();
    // SNI carries host names, not address literals, so for an IP address the client sends none and
    // the peer's string stays empty.
    EXPECT_EQ(peer.server_name(), "");
    EXPECT_TRUE((*stream)->version() == "TLSv1.3" || (*stream)->version() == "TLSv1.2") << (*stream)->version();
  }
}

TEST_F(TlsStreamTest, TheRootsComeFromSslCaOrSslCapathElseSslCertFile) {
  // Trying both bundles shows that the variable is really used: with the wrong one the same
  // connection must fail, which it would not if the certificate went unchecked.
  for (const auto& [bundle, ok] : {std::pair{files.ca, true}, std::pair{files.wrong_ca, false}}) {
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    TlsPeer peer(files, say_hello);
    TlsSettings s = settings(SslMode::verify_identity, "localhost");
    s.ca_file.clear();
    EXPECT_EQ(bool(connect(peer, s)), ok);
    ::unsetenv("SSL_CERT_FILE");
  }
  {
    TlsPeer peer(files, say_hello);
    TlsSettings s = settings(SslMode::verify_identity, "localhost");
    s.ca_file.clear();
    // SSL_CERT_FILE is unset again by now, so the trusted root has to come from this directory.
    s.ca_directory = files.ca_dir;  // ssl-capath
    EXPECT_TRUE(connect(peer, s));
  }
  TlsPeer peer(files, say_hello);
  // A bundle that was named but cannot be read must end the attempt, not fall back to the default
  // roots.
  auto stream = connect(peer, settings(SslMode::verify_ca, "localhost", "/nonexistent/ca.pem"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text, "the CA bundle of ssl-ca cannot be read: no such file or directory");
}

TEST_F(TlsStreamTest, AClientCertificateIsPresentedWhenAskedFor) {
  TlsPeer peer(files, say_hello, nullptr, /*request_client_cert=*/true);
  TlsSettings s = settings(SslMode::verify_identity, "localhost");
  s.cert_file = files.client_cert;
  s.key_file = files.client_key;
  auto stream = connect(peer, s);
  ASSERT_TRUE(stream) << stream.error().text;
  char buffer[8];
  // A TLS 1.3 client finishes its handshake before the server has judged the client certificate,
  // so the connect alone proves little. Data from the peer shows that the certificate was
  // accepted.
  ASSERT_TRUE((*stream)->read_some(buffer, sizeof buffer));
  peer.wait();
  EXPECT_EQ(peer.client_subject(), "/CN=dbupdate-x509");

  TlsPeer other(files, say_hello);
  // This is a readable key that belongs to another certificate, so the failure comes from the
  // mismatch and not from the file.
  s.key_file = files.server_key;  // not the certificate's key
  auto mismatched = connect(other, s);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text, "the key of ssl-key cannot be read or does not match ssl-cert");
}

// The liveness check after the peer did one thing while the stream was idle.
TEST_F(TlsStreamTest, LivenessCheckTellsTicketsFromCloseDataAndEnd) {
  const struct {
    const char* name;
    std::function<void(SSL*, int)> idle_peer;
    std::string cause;  // empty: alive
  } cases[] = {
      {"silent", [](SSL*, int) {}, ""},
      {"a new session ticket, TLS's own housekeeping",
       [](SSL* ssl, int) {
         // The first call only queues the ticket and the second sends it. The client's socket then
         // has bytes to read but no application data, which must not be taken for a dead or
         // misused connection.
         SSL_new_session_ticket(ssl);
         SSL_do_handshake(ssl);
       },
       ""},
      {"close_notify", [](SSL* ssl, int) { SSL_shutdown(ssl); }, "EOF"},
      {"data", [](SSL* ssl, int) { SSL_write(ssl, "x", 1); }, "unexpected read from socket"},
      {"TCP end without close_notify", [](SSL*, int fd) { ::shutdown(fd, SHUT_WR); }, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `done_idle` tells the client that the peer has acted. `checked` keeps the peer's thread in
    // its script until the check is over; otherwise it would close the socket, and even the silent
    // case would end in EOF. Both are declared before the peer, whose destructor joins the thread
    // that uses them.
    std::promise<void> done_idle, checked;
    auto checked_future = checked.get_future().share();
    TlsPeer peer(files, [&](SSL* ssl, int fd) {
      ASSERT_NE(ssl, nullptr);
      char buffer[8];
      ASSERT_EQ(SSL_read(ssl, buffer, sizeof buffer), 4);  // "ping": the client is past its handshake
      // While reading this reply the client also takes in the tickets sent after the handshake, so
      // the later check meets only what `idle_peer` left.
      SSL_write(ssl, "pong", 4);
      c.idle_peer(ssl, fd);
      done_idle.set_value();
      checked_future.wait();
    });
    auto stream = connect(peer, settings(SslMode::verify_identity, "localhost"));
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE((*stream)->write_all("ping"));
    char buffer[8];
    auto got = (*stream)->read_some(buffer, 4);
    ASSERT_TRUE(got);
    done_idle.get_future().wait();
    ::usleep(20'000);  // what the peer sent has reached the socket
    // An error left in the thread's queue by an earlier, unrelated failure
    // (an allocation during the login, say) is not taken for this check's.
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    auto alive = (*stream)->check_alive();
    if (c.cause.empty()) {
      EXPECT_TRUE(alive) << alive.error().text;
      EXPECT_TRUE((*stream)->write_all("more"));
    } else {
      ASSERT_FALSE(alive);
      EXPECT_EQ(alive.error().text, c.cause);
    }
    checked.set_value();
    EXPECT_TRUE((*stream)->close());
    EXPECT_FALSE((*stream)->is_open());
  }
}

TEST_F(TlsStreamTest, ReadsAndWritesEndCleanlyWhenThePeerGoes) {
  TlsPeer peer(files, [](SSL* ssl, int) {
    ASSERT_NE(ssl, nullptr);
    SSL_shutdown(ssl);
  });
  auto stream = connect(peer, settings(SslMode::required, "localhost"));
  ASSERT_TRUE(stream);
  char buffer[8];
  auto got = (*stream)->read_some(buffer, sizeof buffer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().end_of_stream);
  EXPECT_EQ(got.error().cause.text, "EOF");
  // The join makes sure that the peer's socket is closed before the write starts.
  peer.wait();
  // The peer's socket is closed: writing must fail, never raise SIGPIPE.
  auto written = (*stream)->write_all(std::string(1 << 20, 'x'));
  // The kernel may still accept a first write after the peer has closed. 1 MiB needs at least 64
  // records of at most 16 KiB, so later ones meet the reset.
  EXPECT_FALSE(written);
}

TEST_F(TlsStreamTest, ASilentPeerEndsTheHandshakeAtTheSocketsTimeLimit) {
  std::promise<void> finished;
  auto finished_future = finished.get_future().share();
  // The step before TLS blocks after the accept, so the client has a TCP connection but its
  // handshake gets no answer.
  TlsPeer peer(files, [](SSL*, int) {}, [&](SSL*, int) { finished_future.wait(); });
  auto socket = TcpSocket::dial(peer.address());
  ASSERT_TRUE(socket);
  const timeval limit{0, 200'000};
  ASSERT_EQ(::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // Taken now because the socket is moved into the stream below.
  const std::string endpoints = socket->endpoints();
  const auto start = std::chrono::steady_clock::now();
  auto stream = TlsStream::start(std::move(*socket), settings(SslMode::required, "localhost"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The peer is released before the assertions: a failed ASSERT returns at once, and the peer's
  // destructor would then wait forever for a thread still blocked on this promise.
  finished.set_value();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text, "read tcp " + endpoints + ": i/o timeout");
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dbupdate::store::mysql
