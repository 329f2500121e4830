// SPDX-License-Identifier: Apache-2.0
#include "tls_peer.h"

#include "mariadb_admin.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace dbupdate::store::testing {

// Plays the server's side of a single TLS connection on loopback, so that tests can drive a TLS
// client against a scripted peer. The constructor listens before it starts the thread, so a client
// can dial as soon as the object exists. That thread accepts one connection, runs the plain-socket
// step, the handshake and the script, then closes the socket. It stores the names it saw without a
// lock, so they may be read only after it has been joined.
std::optional<TlsFixtureFiles> tls_fixture_files() {
  const auto found = fixture_info("mariadb-tls");
  if (!found) return std::nullopt;
  const std::string& json = *found;
  auto field = [&json](const char* name) { return json_field(json, name); };
  return TlsFixtureFiles{field("ca"),
                         field("ca_dir"),
                         field("wrong_ca"),
                         field("server_cert"),
                         field("server_key"),
                         field("client_cert"),
                         field("client_key"),
                         field("host"),
                         field("other_host"),
                         field("socket"),
                         std::atoi(field("port").c_str())};
}

std::optional<Packet> read_packet(SSL* ssl) {
  auto read_exact = [ssl](char* out, std::size_t size) {
    // SSL_read may return less than asked, so it is called until the size is reached. An empty
    // payload skips the loop and counts as read.
    for (std::size_t done = 0; done < size;) {
      const int n = SSL_read(ssl, out + done, static_cast<int>(size - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  unsigned char header[4];
  if (!read_exact(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  Packet packet;
  packet.sequence_id = header[3];
  // The length is little-endian in three bytes: 05 01 00 means 5 + 256 = 261 bytes.
  packet.payload.resize(header[0] | (header[1] << 8) | (header[2] << 16));
  if (!read_exact(packet.payload.data(), packet.payload.size())) return std::nullopt;
  return packet;
}

bool write_packet(SSL* ssl, std::uint8_t sequence_id, std::string_view payload) {
  const std::string bytes = packet(sequence_id, payload);
  // Without partial-write mode, SSL_write on a blocking socket takes all the bytes or fails, so
  // one call is enough.
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

TlsPeer::TlsPeer(const TlsFixtureFiles& files, Script script, Script before_tls, bool request_client_cert) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(
      [this, files, script = std::move(script), before_tls = std::move(before_tls), request_client_cert] {
    // The client may be gone when the peer writes: only the client's own
    // writes must be free of SIGPIPE, so the peer's thread holds it back.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = ::accept(listener_, nullptr, nullptr);
        // Also the way out when no client came: the destructor's shutdown makes accept fail, and
        // the script does not run.
        if (fd < 0) return;
        if (before_tls) before_tls(nullptr, fd);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, files.server_cert.c_str());
        SSL_CTX_use_PrivateKey_file(context, files.server_key.c_str(), SSL_FILETYPE_PEM);
        if (request_client_cert) {
          SSL_CTX_load_verify_locations(context, files.ca.c_str(), nullptr);
          SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        const bool accepted = SSL_accept(ssl) == 1;
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) server_name_ = name;
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
          char subject[256] = {};
          X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
          client_subject_ = subject;
          X509_free(peer);
        }
        script(accepted ? ssl : nullptr, fd);
        // This sends no close_notify, and the descriptor stays open until the close below, because
        // SSL_set_fd does not hand over its ownership.
        SSL_free(ssl);
        SSL_CTX_free(context);
        ERR_clear_error();
        ::close(fd);
      });
}

void TlsPeer::wait() {
  if (thread_.joinable()) thread_.join();
}

TlsPeer::~TlsPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The listener is closed only after the join, so its number cannot be reused while the thread
  // may still pass it to accept.
  wait();
  ::close(listener_);
}

}  // namespace dbupdate::store::testing
