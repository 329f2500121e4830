// SPDX-License-Identifier: Apache-2.0
// The login machine driven through byte scripts: the exact handshake
// response and authentication packets for each plugin, and what a failure
// of the crypto at any of its calls leaves on the wire (nothing derived
// from the password).

#include "store/mysql/login.h"

#include <gtest/gtest.h>

#include <cstdint>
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
  bool may_ask_server_key = true;
  std::string pinned_key = {};
};

std::vector<LoginCase> login_cases() {
  const std::string key = testing::test_public_key_pem();
  const std::string switch_to_native =
      "\xFE" "mysql_native_password" + std::string(1, '\0') + std::string(kSwitchNonce) + '\0';
  return {
      {"mysql_native_password",
       ByteScript()
           .expect_read(greeting("mysql_native_password"), Role::greeting)
           .expect_write(packet(1, handshake(native(), "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload()))},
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
       false, key},
      {"sha256_password with the server's key",
       ByteScript()
           .expect_read(greeting("sha256_password"), Role::greeting)
           .expect_write(packet(1, handshake(bytes({0x01}), "sha256_password")))
           .expect_read(packet(2, "\x01" + key))
           .expect_write(packet(3, rsa_of_password(kNonce)))
           .expect_read(packet(4, testing::ok_payload()))},
      {"an auth switch to mysql_native_password with a new nonce",
       ByteScript()
           .expect_read(greeting("caching_sha2_password"), Role::greeting)
           .expect_write(packet(1, handshake(sha2(), "caching_sha2_password")))
           .expect_read(packet(2, switch_to_native))
           .expect_write(packet(3, native(kSwitchNonce)))
           .expect_read(packet(4, testing::ok_payload()))},
      {"an unknown plugin answered with mysql_native_password",
       ByteScript()
           .expect_read(greeting("authentication_ldap_sasl"), Role::greeting)
           .expect_write(packet(1, handshake(native(), "mysql_native_password")))
           .expect_read(packet(2, testing::ok_payload()))},
  };
}

LoginSettings settings_for(const LoginCase& c, const Crypto& crypto) {
  LoginSettings settings;
  settings.user = kUser;
  settings.password = kPassword;
  settings.database = kDatabase;
  settings.may_ask_server_key = c.may_ask_server_key;
  settings.server_public_key = c.pinned_key;
  settings.crypto = &crypto;
  return settings;
}

TEST(LoginScript, EachPluginWritesExactlyItsPacketsAndLogsIn) {
  for (const LoginCase& c : login_cases()) {
    SCOPED_TRACE(c.name);
    const TestCrypto crypto;
    const LoginSettings settings = settings_for(c, crypto);
    const auto played =
        testing::play<void>([&](Channel& channel) { return mysql::login_machine(channel, settings); }, c.script);
    EXPECT_EQ(played.mismatch, "");
    EXPECT_EQ(played.outcome, "ok");
    EXPECT_EQ(played.state, mysql::LinkState::usable);
  }
}

// Whichever digest or encryption fails, the login ends with "out of memory"
// and writes nothing more: every write it made matched the script (so no
// empty, unsalted or partial response went out in place of the right one),
// and the connection is left closed.
TEST(LoginScript, ACryptoFailureAtAnyCallEndsTheLoginBeforeAnythingDerivedFromThePasswordIsWritten) {
  int failures = 0;
  for (const LoginCase& c : login_cases()) {
    TestCrypto counting;
    const LoginSettings clean_settings = settings_for(c, counting);
    (void)testing::play<void>([&](Channel& channel) { return mysql::login_machine(channel, clean_settings); },
                              c.script);
    ASSERT_GT(counting.calls(), 0) << c.name;
    for (int n = 1; n <= counting.calls(); ++n) {
      SCOPED_TRACE(c.name + ", crypto call " + std::to_string(n) + " fails");
      const TestCrypto failing(n);
      const LoginSettings settings = settings_for(c, failing);
      const auto played =
          testing::play<void>([&](Channel& channel) { return mysql::login_machine(channel, settings); }, c.script);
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
