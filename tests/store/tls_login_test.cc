// SPDX-License-Identifier: Apache-2.0
// How the password leaves the client when a plugin wants it whole: inside
// TLS as it is; over plain TCP only under an RSA key that is pinned or that
// the operator allowed the server to hand over, and otherwise not at all.
// Scripted servers, plain and over TLS.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fake_server.h"
#include "store/mysql/auth.h"
#include "store/mysql/connection.h"
#include "tls_peer.h"

namespace dbupdate::store::mysql {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using testing::kNonce;

// Runs Connection::open against scripted servers and checks what reached the server as well as the
// error the client reports. For plain TCP, run_plain plays one login and records the payloads that
// follow the server's request for the password. For TLS the script has two halves: one talks on
// the bare descriptor up to the SSL request, the other on the SSL object after the handshake. The
// scripts write into variables of the test by reference, so those are read only after join() or
// wait() has returned.
constexpr std::uint32_t kClientSsl = 0x800;
const std::string kPassword = "pw:@/x";
const std::string kFullAuth("\x01\x04", 2);

ConnectionParams params_for(const std::string& address) {
  return ConnectionParams{"jobuser", kPassword, "tcp", address, "phishdb"};
}

// The password is mixed with the nonce before it is encrypted, so a decrypted payload is compared
// with this value and not with the password itself.
std::string xored(std::string_view password) { return xor_password_with_nonce(password, kNonce); }

// A file holding `text`, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/dbupdate-key-XXXXXX";
    // mkstemp creates the file and writes its unique name into the array. The descriptor is not
    // needed, as the text goes through a stream that is closed, and so flushed, before the
    // constructor returns.
    const int fd = ::mkstemp(name);
    ::close(fd);
    path = name;
    std::ofstream(path) << text;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// What a plain server saw after it asked for the password.
struct PlainRun {
  std::string error;            // empty: logged in
  std::vector<std::string> after_request;  // the payloads that followed
};

// What the server asks for. With caching_sha2_full it always demands full authentication, so the
// scramble alone never completes a login.
enum class Plugin { caching_sha2_full, sha256 };

// Plays one login over plain TCP and returns both sides of it: the client's error, and the
// payloads the server received after its request. The first reply to the greeting is read but not
// recorded.
PlainRun run_plain(Plugin plugin, const ConnectionOptions& options) {
  PlainRun run;
  FakeServer server([&](FakePeer& peer, int) {
    const bool sha256 = plugin == Plugin::sha256;
    peer.write_packet(0, testing::greeting_payload(kNonce, sha256 ? "sha256_password" : "caching_sha2_password"));
    peer.read_packet();
    // sha256_password: the server's key in answer to the key request;
    // caching_sha2_password: the request for full authentication.
    peer.write_packet(2, sha256 ? "\x01" + testing::test_public_key_pem() : kFullAuth);
    std::uint8_t sequence = 3;
    // Ends in one of two ways: a client that refuses closes the connection, which leaves the list
    // as it is, and a client that sends the password gets an OK.
    while (auto packet = peer.read_packet()) {
      run.after_request.push_back(packet->payload);
      sequence = static_cast<std::uint8_t>(packet->sequence_id + 1);
      // A payload of the single byte 0x02 asks for the server's key, so it is answered with the
      // key and the loop waits for the password. Anything else is taken as the password.
      if (packet->payload == std::string(1, '\x02')) {
        peer.write_packet(sequence, "\x01" + testing::test_public_key_pem());
      } else {
        peer.write_packet(sequence, testing::ok_payload());
        break;
      }
    }
    peer.at_eof();
  });
  ConnectionParams params = params_for(server.address());
  params.options = options;
  {
    auto connection = Connection::open(params);
    // The connection goes out of scope at the end of this block, before join waits for the script
    // to finish.
    if (!connection) run.error = connection.error().error.text;
  }
  server.join();
  return run;
}

// With asking allowed, the two plugins leave different traces. For caching_sha2_password the
// request is a packet of its own, so 0x02 is recorded before the password; for sha256_password the
// script sends the key right after the client's first reply, so only the password is recorded.
TEST(RsaPasswordExchange, OverPlainTcpOnlyWithAPinnedKeyOrWhenAskingIsAllowed) {
  const std::string refusal =
      "the server wants the password encrypted with its RSA key over a connection without TLS, where the key could "
      "be substituted: use TLS (ssl-mode=verify-identity), pin the key with server-public-key-path, or allow asking "
      "for it with get-server-public-key=true";
  // The file has to outlive the runs below, since the options carry only its path.
  const TempFile pinned(testing::test_public_key_pem());
  ConnectionOptions none;
  ConnectionOptions pin;
  pin.server_public_key_path = pinned.path;
  ConnectionOptions ask;
  ask.get_server_public_key = true;
  const struct {
    const char* name;
    Plugin plugin;
    ConnectionOptions options;
    std::string error;
    std::vector<std::string> after_request;  // decrypted where encrypted
  } cases[] = {
      {"caching_sha2 full, no option: refused, nothing sent", Plugin::caching_sha2_full, none, refusal, {}},
      {"sha256, no option: refused, nothing sent", Plugin::sha256, none, refusal, {}},
      {"caching_sha2 full, pinned: no key request", Plugin::caching_sha2_full, pin, "", {xored(kPassword)}},
      {"sha256, pinned", Plugin::sha256, pin, "", {xored(kPassword)}},
      {"caching_sha2 full, asking allowed", Plugin::caching_sha2_full, ask, "", {"\x02", xored(kPassword)}},
      {"sha256, asking allowed", Plugin::sha256, ask, "", {xored(kPassword)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainRun run = run_plain(c.plugin, c.options);
    EXPECT_EQ(run.error, c.error);
    for (std::string& payload : run.after_request) {
      // RSA output is as long as the key's modulus, here 256 bytes, so the size tells an encrypted
      // password from the one-byte key request. A password sent in clear would stay as it is and
      // fail the comparison.
      if (payload.size() == 256) payload = testing::decrypt_with_test_key(payload).value_or("<not decryptable>");
    }
    EXPECT_EQ(run.after_request, c.after_request);
  }
}

// Covers a missing file, a directory, and a file with the right PEM lines but no key inside. The
// script itself checks that nothing follows the greeting, so a bad key is found before even the
// user name is sent.
TEST(RsaPasswordExchange, APinnedKeyThatCannotBeUsedStopsTheLoginFirst) {
  const TempFile not_a_key("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  const struct {
    std::string path, error;
  } cases[] = {
      {"/nonexistent/key.pem", "server public key: the file of server-public-key-path cannot be read"},
      {"/tmp", "server public key: the file of server-public-key-path cannot be read"},
      {not_a_key.path, "server public key: not a readable public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "caching_sha2_password"));
      EXPECT_FALSE(peer.read_packet());  // no handshake response
    });
    ConnectionParams params = params_for(server.address());
    params.options.server_public_key_path = c.path;
    auto connection = Connection::open(params);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.text, c.error);
    // The server did nothing wrong here, so the error must not be marked as a broken connection.
    EXPECT_FALSE(connection.error().bad_connection);
    server.join();
  }
}

class TlsLogin : public testing::TlsFixtureTest {};

// The plain part of a TLS login as a server sees it: the greeting, then the
// SSL request with sequence id 1 and CLIENT_SSL.
testing::TlsPeer::Script greet_and_take_ssl_request(const char* plugin, std::uint32_t* requested) {
  // The script keeps both pointers and runs later, so the variable behind `requested` has to live
  // until the peer is done.
  return [plugin, requested](SSL*, int fd) {
    FakePeer peer(fd);
    peer.write_packet(0, testing::greeting_payload(kNonce, plugin));
    auto request = peer.read_packet();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->sequence_id, 1);
    // The SSL request is a handshake response that stops before the user name: 4 bytes of
    // capabilities, 4 of packet size, 1 of character set and 23 of filler make 32. Nothing about
    // the account is sent in clear.
    EXPECT_EQ(request->payload.size(), 32u);
    *requested = static_cast<unsigned char>(request->payload[0]) | static_cast<unsigned char>(request->payload[1]) << 8;
  };
}

// The sequence ids run on across the TLS handshake: greeting 0, SSL request 1, handshake response
// 2. With caching_sha2_password the server's request is then 3, the password 4 and the OK 5; with
// sha256_password the OK is 3 at once.
TEST_F(TlsLogin, InsideTlsThePasswordGoesAsItIsWithoutAnyRsaExchange) {
  for (const char* plugin : {"caching_sha2_password", "sha256_password"}) {
    SCOPED_TRACE(plugin);
    std::uint32_t requested = 0;
    std::vector<std::pair<int, std::string>> seen;  // sequence id, payload, after the TLS handshake
    testing::TlsPeer peer(
        files,
        [&](SSL* ssl, int) {
          ASSERT_NE(ssl, nullptr);
          auto handshake = testing::read_packet(ssl);
          ASSERT_TRUE(handshake);
          auto parsed = testing::parse_handshake(handshake->payload);
          ASSERT_TRUE(parsed);
          EXPECT_EQ(handshake->sequence_id, 2);
          EXPECT_NE(parsed->capabilities & kClientSsl, 0u);
          seen.emplace_back(handshake->sequence_id, parsed->auth_response);
          std::uint8_t next = 3;
          // Only this plugin needs another round: its first response is a scramble, and the
          // password follows when the server asks. With sha256_password it is already in the auth
          // response.
          if (std::string_view(plugin) == "caching_sha2_password") {
            testing::write_packet(ssl, next++, kFullAuth);
            auto password = testing::read_packet(ssl);
            ASSERT_TRUE(password);
            seen.emplace_back(password->sequence_id, password->payload);
            next = static_cast<std::uint8_t>(password->sequence_id + 1);
          }
          testing::write_packet(ssl, next, testing::ok_payload());
          // COM_QUIT goes inside TLS too, then the client's close_notify.
          auto quit = testing::read_packet(ssl);
          ASSERT_TRUE(quit);
          // A command starts a new exchange, so the id is back at 0.
          seen.emplace_back(quit->sequence_id, quit->payload);
          char byte = 0;
          EXPECT_EQ(SSL_read(ssl, &byte, 1), 0);
          // Tells an orderly end of TLS from a TCP connection that was just closed: this code is
          // given only once a close_notify has arrived.
          EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
        },
        greet_and_take_ssl_request(plugin, &requested));
    ConnectionParams params = params_for(peer.address());
    params.options.ssl_mode = SslMode::required;
    {
      auto connection = Connection::open(params);
      ASSERT_TRUE(connection) << connection.error().error.text;
      (*connection)->quit();
    }
    peer.wait();
    EXPECT_NE(requested & kClientSsl, 0u);
    // On the wire the password ends with a NUL byte, which is part of the payload.
    const std::string clear = kPassword + '\0';
    const std::pair<int, std::string> quit(0, "\x01");
    if (std::string_view(plugin) == "caching_sha2_password") {
      // Has to stop the test on a mismatch, because the entries are indexed right after it.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_TRUE(testing::caching_sha2_scramble_matches(seen[0].second, kPassword, kNonce));
      EXPECT_EQ(seen[1], std::pair(4, clear));
    } else {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].second, clear);
    }
    EXPECT_EQ(seen.back(), quit);
  }
}

TEST(TlsWanted, AServerWithoutTlsIsRefusedUnderRequiredAndUsedPlainUnderPreferred) {
  // Takes one bit out of the announced capabilities: 0xF7FFFE | 0x080000 is 0xFFFFFE, and without
  // 0x800 it is 0xFFF7FE.
  const std::uint32_t without_ssl = (0xF7FFFE | 0x00080000) & ~kClientSsl;
  for (SslMode mode : {SslMode::required, SslMode::verify_ca, SslMode::verify_identity, SslMode::preferred}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Stays empty when the client leaves after the greeting, which is how the check after join
    // tells that nothing was sent.
    std::optional<testing::ParsedHandshake> handshake;
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "mysql_native_password", 10, without_ssl));
      if (auto response = peer.read_packet()) {
        handshake = testing::parse_handshake(response->payload);
        peer.write_packet(2, testing::ok_payload());
      }
      peer.at_eof();
    });
    ConnectionParams params = params_for(server.address());
    params.options.ssl_mode = mode;
    {
      auto connection = Connection::open(params);
      if (mode == SslMode::preferred) {
        EXPECT_TRUE(connection);
      } else {
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().error.text, "the server does not offer TLS, which the connection requires");
      }
    }
    server.join();
    // Under required and stricter not even the scramble left the client.
    EXPECT_EQ(handshake.has_value(), mode == SslMode::preferred);
    if (handshake) {
      // A client that goes on in plain must not claim TLS in its response.
      EXPECT_EQ(handshake->capabilities & kClientSsl, 0u);
    }
  }
}

TEST_F(TlsLogin, BytesAheadOfTheTlsHandshakeAreRefused) {
  // Both flags start as true, the wrong outcome, so the test also fails if the scripts never ran.
  bool ssl_request_seen = true;
  bool tls_started = true;
  // The first function runs after the TLS step and gets a null SSL if there was no handshake; the
  // second runs before it, on the bare descriptor.
  testing::TlsPeer peer(
      files, [&](SSL* ssl, int) { tls_started = ssl != nullptr; },
      [&](SSL*, int fd) {
        FakePeer plain(fd);
        // An OK packet right behind the greeting, in the same segment, as a
        // peer on the path could inject it to be read as if it came in TLS.
        plain.write_raw(testing::packet(0, testing::greeting_payload(kNonce, "caching_sha2_password")) +
                        testing::packet(2, testing::ok_payload()));
        // Comes back empty because the client gives up on seeing bytes behind the greeting, before
        // it sends its SSL request.
        ssl_request_seen = plain.read_packet().has_value();
      });
  ConnectionParams params = params_for(peer.address());
  params.options.ssl_mode = SslMode::required;
  auto connection = Connection::open(params);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().error.text, "malformed packet");
  peer.wait();
  EXPECT_FALSE(ssl_request_seen);
  EXPECT_FALSE(tls_started);
}

}  // namespace
}  // namespace dbupdate::store::mysql
