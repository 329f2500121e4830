// SPDX-License-Identifier: Apache-2.0
#pragma once

// A loopback TLS server for one connection, for tests of the client's TLS:
// it accepts, runs the TLS handshake as a server with the `mariadb_tls`
// fixture's certificates, then hands the session to a script.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fake_server.h"

namespace dbupdate::store::testing {

// The certificate files of the `mariadb_tls` fixture; nothing without it.
struct TlsFixtureFiles {
  std::string ca, ca_dir, wrong_ca, server_cert, server_key, client_cert, client_key;
  std::string host, other_host, socket;
  int port = 0;
};
std::optional<TlsFixtureFiles> tls_fixture_files();

// A test that needs the fixture's files, skipped without them. A fixture
// that sets up more calls this SetUp first and stops when IsSkipped().
class TlsFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = tls_fixture_files();
    if (!found) GTEST_SKIP() << "no TLS MariaDB fixture (run through ctest)";
    files = *found;
  }
  TlsFixtureFiles files;
};

// One MySQL packet over the TLS session, as a server reads and writes it.
std::optional<Packet> read_packet(SSL* ssl);
bool write_packet(SSL* ssl, std::uint8_t sequence_id, std::string_view payload);

class TlsPeer {
 public:
  // What the server does once the handshake is done (or failed: `ssl` is
  // then null). `fd` is the accepted socket.
  using Script = std::function<void(SSL* ssl, int fd)>;

  // Listens on 127.0.0.1; `before_tls` runs on the plain socket first (a
  // greeting, say). `request_client_cert` asks for and verifies a client
  // certificate against `ca`.
  TlsPeer(const TlsFixtureFiles& files, Script script, Script before_tls = nullptr, bool request_client_cert = false);
  ~TlsPeer();  // waits for the script to end

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Read after the script ended (the destructor's join, or `wait`).
  std::string server_name() const { return server_name_; }
  std::string client_subject() const { return client_subject_; }
  void wait();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string server_name_;
  std::string client_subject_;
  std::thread thread_;
};

}  // namespace dbupdate::store::testing
