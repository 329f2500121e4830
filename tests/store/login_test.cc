// SPDX-License-Identifier: Apache-2.0
// The login machine driven through byte scripts: the exact handshake
// response and authentication packets for each plugin, and what a failure
// of the crypto at any of its calls leaves on the wire (nothing derived
// from the password).

#include "store/mysql/login.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "byte_script.h"
#include "fake_server.h"
#include "store/mysql/auth.h"
#include "store/mysql/messages.h"

namespace dbupdate::store {
namespace {

using mysql::Channel;
using mysql::ClientError;
using mysql::Crypto;
using mysql::LoginSettings;
using mysql::Machine;
using testing::ByteScript;
using testing::kNonce;
using testing::packet;
using testing::Role;

constexpr std::string_view kUser = "jobuser";
constexpr std::string_view kPassword = "pw:@x";
constexpr std::string_view kDatabase = "phishdb";
constexpr std::string_view kSwitchNonce = "ZYXWVUTSRQPONMLKJIHG";

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// The handshake response as a server reads it, written out field by field:
// the client's capabilities for the fake greeting's (CLIENT_LONG_FLAG
// offered, a database named), max packet 0, collation 45, 23 zero bytes,
// the user, the response with its one-byte length, the database and the
// plugin, each NUL-terminated.
std::string handshake(std::string_view response, std::string_view plugin, std::uint32_t extra_capabilities = 0) {
  const std::uint32_t capabilities = 0x000AA28D | extra_capabilities;
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(capabilities >> (8 * i)));
  out.append(4, '\0');
  out.push_back(45);
  out.append(23, '\0');
  out.append(kUser).push_back('\0');
  out.push_back(static_cast<char>(response.size()));
  out.append(response);
  out.append(kDatabase).push_back('\0');
  out.append(plugin).push_back('\0');
  return out;
}

// OpenSSL's digests; an "encryption" that anyone can read, so that the
// client's RSA packet is a fixed byte string; and a failure, with "out of
// memory", at call number `fail_at` (counting from 1), as an allocation
// inside the library would fail.
class TestCrypto final : public Crypto {
 public:
  explicit TestCrypto(int fail_at = 0) : fail_at_(fail_at) {}

  std::expected<std::string, ClientError> digest(Hash hash, std::string_view a, std::string_view b) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return mysql::openssl_crypto().digest(hash, a, b);
  }
  std::expected<std::string, ClientError> rsa_oaep_sha1_encrypt(std::string_view,
                                                                std::string_view plaintext) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return "RSA(" + std::string(plaintext) + ")";
  }

  int calls() const { return calls_; }

 private:
  int fail_at_;
  mutable int calls_ = 0;
};

std::string rsa_of_password(std::string_view nonce) {
  return "RSA(" + mysql::xor_password_with_nonce(kPassword, nonce) + ")";
}

std::string native(std::string_view nonce = kNonce) { return *mysql::scramble_native_password(kPassword, nonce); }
std::string sha2(std::string_view nonce = kNonce) { return *mysql::scramble_caching_sha2(kPassword, nonce); }

std::string greeting(std::string_view plugin) { return packet(0, testing::greeting_payload(kNonce, plugin)); }

struct LoginCase {
  std::string name;
  ByteScript script;
  std::string outcome = "ok";  // "ok" or the failure's text
  std::string password = std::string(kPassword);
  bool may_ask_server_key = true;
  std::string pinned_key = {};
  std::string log_has = {};  // a line of the client's log ends so
  mysql::TlsUse tls = mysql::TlsUse::never;
};

// The SSL request: the handshake response's first 32 bytes, CLIENT_SSL added.
std::string ssl_request() { return handshake("", "", 0x800).substr(0, 32); }

std::string switch_to(std::string_view plugin, std::string_view nonce = kSwitchNonce) {
  return "\xFE" + std::string(plugin) + std::string(1, '\0') + std::string(nonce) + '\0';
}

// The logins, as the server and the client see them byte for byte: each
// plugin's path to the OK, and the greetings, switches and refusals that
// end a login.
std::vector<LoginCase> login_cases() {
  const std::string key = testing::test_public_key_pem();
  const std::string old_password_refused =
      "this user requires old password authentication (mysql_old_password), which this client refuses";
  const auto login_until_switch = [](std::string switch_request) {
    return ByteScript()
        .expect_read(greeting("mysql_native_password"), Role::greeting)
        .expect_write(packet(1, handshake(native(), "mysql_native_password")))
        .expect_read(packet(2, std::move(switch_request)));
  };
  const std::string clipboard = "\x1b]52;c;ZWNobyBwd25lZA==\x07";
  const std::string retitle = "\x1b]0;pwned\x07";
  const std::string long_plugin = std::string(5'000'000, 'p') + retitle;
  return {
      {"mysql_native_password", ByteScript()
                                    .expect_read(greeting("mysql_native_password"), Role::greeting)
                                    .expect_write(packet(1, handshake(native(), "mysql_native_password")))
                                    .expect_read(packet(2, testing::ok_payload()))},
      {"mysql_native_password, empty password",
       ByteScript()
           .expect_read(greeting("mysql_native_password"), Role::greeting)
           .expect_write(packet(1, handshake("", "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload())),
       "ok", ""},
      {"caching_sha2_password, fast authentication",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, bytes({0x01, 0x03})))
           .expect_read(packet(3, testing::ok_payload()))},
      {"caching_sha2_password, full authentication with the server's key",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, bytes({0x01, 0x04})))
           .expect_write(packet(3, bytes({0x02})))
           .expect_read(packet(4, "\x01" + key))
           .expect_write(packet(5, rsa_of_password(kNonce)))
           .expect_read(packet(6, testing::ok_payload()))},
      {"caching_sha2_password, full authentication with a pinned key",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, bytes({0x01, 0x04})))
           .expect_write(packet(3, rsa_of_password(kNonce)))
           .expect_read(packet(4, testing::ok_payload())),
       "ok", std::string(kPassword), false, key},
      {"caching_sha2_password, full authentication without a key it may use",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, bytes({0x01, 0x04}))),
       mysql::client_error(mysql::ErrorKind::rsa_exchange_refused).text, std::string(kPassword), false},
      {"sha256_password with the server's key",
       ByteScript()
           .expect_read(greeting("sha256_password"), Role::greeting)
           .expect_write(packet(1, handshake(bytes({0x01}), "sha256_password")))
           .expect_read(packet(2, "\x01" + key))
           .expect_write(packet(3, rsa_of_password(kNonce)))
           .expect_read(packet(4, testing::ok_payload()))},
      {"sha256_password, empty password: one zero byte",
       ByteScript()
           .expect_read(greeting("sha256_password"), Role::greeting)
           .expect_write(packet(1, handshake(std::string(1, '\0'), "sha256_password")))
           .expect_read(packet(2, testing::ok_payload())),
       "ok", ""},
      {"an auth switch answered with the new nonce",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, switch_to("mysql_native_password")))
           .expect_write(packet(3, native(kSwitchNonce)))
           .expect_read(packet(4, testing::ok_payload()))},
      {"an auth switch, empty password",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake("", "caching_sha2_password")))
           .expect_read(packet(2, switch_to("mysql_native_password")))
           .expect_write(packet(3, ""))
           .expect_read(packet(4, testing::ok_payload())),
       "ok", ""},
      {"a second auth switch",
       login_until_switch(switch_to("mysql_native_password"))
           .expect_write(packet(3, native(kSwitchNonce)))
           .expect_read(packet(4, switch_to("mysql_native_password"))),
       "malformed packet"},
      {"a second auth switch, old style",
       login_until_switch(switch_to("mysql_native_password"))
           .expect_write(packet(3, native(kSwitchNonce)))
           .expect_read(packet(4, "\xFE")),
       "malformed packet"},
      {"an unknown plugin in the greeting is answered with mysql_native_password",
       ByteScript()
           .expect_read(greeting("dialog_v9"), Role::greeting)
           .expect_write(packet(1, handshake(native(), "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload())),
       "ok", std::string(kPassword), true, "",
       "could not use requested auth plugin 'dialog_v9': this authentication plugin is not supported\n"},
      {"a switch to an unknown plugin", login_until_switch(switch_to("some_plugin")),
       "this authentication plugin is not supported"},
      {"a switch to mysql_old_password", login_until_switch(switch_to("mysql_old_password")), old_password_refused},
      {"the old-style switch, a lone 0xFE", login_until_switch("\xFE"), old_password_refused},
      {"a switch to mysql_clear_password", login_until_switch(switch_to("mysql_clear_password")),
       "this user requires clear text authentication (mysql_clear_password), which this client refuses"},
      {"inside TLS: the SSL request, the switch, then the handshake response with the next id",
       ByteScript()
           .expect_read(greeting("mysql_native_password"), Role::greeting)
           .expect_write(packet(1, ssl_request()))
           .expect_tls_switch()
           .expect_write(packet(2, handshake(native(), "mysql_native_password", 0x800)))
           .expect_read(packet(3, testing::ok_payload())),
       "ok", std::string(kPassword), true, "", "", mysql::TlsUse::required},
      {"inside TLS, sha256_password sends the password as it is",
       ByteScript()
           .expect_read(greeting("sha256_password"), Role::greeting)
           .expect_write(packet(1, ssl_request()))
           .expect_tls_switch()
           .expect_write(packet(2, handshake(std::string(kPassword) + '\0', "sha256_password", 0x800)))
           .expect_read(packet(3, testing::ok_payload())),
       "ok", std::string(kPassword), true, "", "", mysql::TlsUse::required},
      {"TLS required of a server that does not offer it",
       ByteScript().expect_read(packet(0, testing::greeting_payload(kNonce, "mysql_native_password", 10, 0xF7F7FE))),
       "the server does not offer TLS, which the connection requires", std::string(kPassword), true, "", "",
       mysql::TlsUse::required},
      {"bytes ahead of the TLS handshake",
       ByteScript().expect_read(greeting("mysql_native_password") + packet(1, testing::ok_payload())),
       "malformed packet", std::string(kPassword), true, "", "", mysql::TlsUse::required},
      {"protocol 9", ByteScript().expect_read(packet(0, testing::greeting_payload(kNonce, "x", 9))),
       "unsupported protocol version 9. Version 10 or higher is required"},
      {"an error in place of the greeting", ByteScript().expect_read(packet(0, "\xFF\x10\x04Too many connections")),
       "Error 1040: Too many connections"},
      {"no 4.1 protocol", ByteScript().expect_read(packet(0, testing::greeting_payload(kNonce, "x", 10, 0xF7FDFE))),
       "MySQL server does not support required protocol 41+"},
      {"a truncated greeting",
       ByteScript().expect_read(packet(0, std::string("\x0a"
                                                      "5.5",
                                                      4))),
       "malformed packet"},
      {"a greeting of endless 16 MiB pieces",
       ByteScript().expect_read(packet(0, std::string(mysql::kMaxPacketPayload, 'g')) +
                                packet(1, std::string(mysql::kMaxPacketPayload, 'g')) + packet(2, "g")),
       "the server sent a packet of more than 16777216 bytes", std::string(kPassword), true, "",
       "the server sent a packet of more than 16777216 bytes\n"},
      {"a refusal that writes the clipboard",
       login_until_switch(testing::err_payload(1045, "28000", "denied " + clipboard)),
       "Error 1045 (28000): denied \\x1b]52;c;ZWNobyBwd25lZA==\\a"},
      {"an error without greeting that retitles the window",
       ByteScript().expect_read(packet(0, "\xFF\x10\x04" + retitle)), "Error 1040: \\x1b]0;pwned\\a"},
      {"a plugin name that retitles the window",
       ByteScript()
           .expect_read(packet(0, testing::greeting_payload(kNonce, retitle)), Role::greeting)
           .expect_write(packet(1, handshake(native(), "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload())),
       "ok", std::string(kPassword), true, "", "unknown auth plugin:\\x1b]0;pwned\\a\n"},
      {"a plugin name of 5 MB",
       ByteScript()
           .expect_read(packet(0, testing::greeting_payload(kNonce, long_plugin)), Role::greeting)
           .expect_write(packet(1, handshake(native(), "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload())),
       "ok", std::string(kPassword), true, "",
       "unknown auth plugin:" + std::string(1024, 'p') + "... [" + std::to_string(long_plugin.size() - 1024) +
           " more bytes]\n"},
  };
}

LoginSettings settings_for(const LoginCase& c, const Crypto& crypto) {
  LoginSettings settings;
  settings.user = kUser;
  settings.password = c.password;
  settings.database = kDatabase;
  settings.may_ask_server_key = c.may_ask_server_key;
  settings.server_public_key = c.pinned_key;
  settings.crypto = &crypto;
  settings.tls = c.tls;
  return settings;
}

testing::MachineMaker<void> login_with(const LoginSettings& settings) {
  return [&settings](Channel& channel) { return mysql::login_machine(channel, settings); };
}

TEST(LoginScript, EachLoginWritesExactlyItsPacketsAndEndsAsTheServerSays) {
  for (const LoginCase& c : login_cases()) {
    SCOPED_TRACE(c.name);
    const TestCrypto crypto;
    const LoginSettings settings = settings_for(c, crypto);
    const auto played = testing::play(login_with(settings), c.script);
    EXPECT_EQ(played.outcome, c.outcome);
    // A refused login ends where the script does: nothing more is written,
    // the password in clear least of all; a hostile one is read no further
    // than its bound.
    if (c.outcome == "ok") {
      EXPECT_EQ(played.mismatch, "");
      EXPECT_EQ(played.state, mysql::LinkState::usable);
    } else if (played.mismatch.rfind("the machine ended at step", 0) != 0) {
      EXPECT_EQ(played.mismatch, "");
    }
    EXPECT_EQ(played.log.find('\x1b'), std::string::npos);
    EXPECT_LT(played.log.size(), 4096u);
    if (!c.password.empty()) {
      EXPECT_EQ(played.log.find(c.password), std::string::npos);
    }
    if (!c.log_has.empty()) {
      EXPECT_NE(played.log.find(c.log_has), std::string::npos) << played.log.substr(0, 300);
    }
  }
}

// Every login that succeeds, replayed with a failure at each step: a
// greeting that cannot be read is a bad connection, every other failure
// closes the connection with its text, and nothing more is written.
TEST(LoginScript, AFailureAtEveryStepOfEveryLoginEndsItWithItsTextAndClosesTheConnection) {
  int replays = 0;
  for (const LoginCase& c : login_cases()) {
    if (c.outcome != "ok" || c.script.steps()[0].bytes.size() > 1'000'000) continue;
    SCOPED_TRACE(c.name);
    const TestCrypto crypto;
    const LoginSettings settings = settings_for(c, crypto);
    replays += testing::check_failures(login_with(settings), c.script, 0, testing::Cuts::every_byte);
  }
  std::printf("login failure sweep: %d replays\n", replays);
}

// Whichever digest or encryption fails, the login ends with "out of memory"
// and writes nothing more: every write it made matched the script (so no
// empty, unsalted or partial response went out in place of the right one),
// and the connection is left closed.
TEST(LoginScript, ACryptoFailureAtAnyCallEndsTheLoginBeforeAnythingDerivedFromThePasswordIsWritten) {
  int failures = 0;
  for (const LoginCase& c : login_cases()) {
    if (c.outcome != "ok") continue;
    TestCrypto counting;
    const LoginSettings clean_settings = settings_for(c, counting);
    (void)testing::play(login_with(clean_settings), c.script);
    for (int n = 1; n <= counting.calls(); ++n) {
      SCOPED_TRACE(c.name + ", crypto call " + std::to_string(n) + " fails");
      const TestCrypto failing(n);
      const LoginSettings settings = settings_for(c, failing);
      const auto played = testing::play(login_with(settings), c.script);
      ++failures;
      EXPECT_EQ(played.outcome, "out of memory");
      EXPECT_EQ(played.mismatch.rfind("the machine ended at step ", 0), 0u) << played.mismatch;
      EXPECT_EQ(played.state, mysql::LinkState::closed);
    }
  }
  EXPECT_GE(failures, 20);
}

}  // namespace
}  // namespace dbupdate::store
