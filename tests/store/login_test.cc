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
#include "hex_text.h"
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

// OpenSSL's digests and the real signatures; an "encryption" that anyone
// can read, so that the client's RSA packet is a fixed byte string; random
// bytes fixed by the test; and a failure, with "out of memory", at call
// number `fail_at` (counting from 1), as an allocation inside the library
// would fail.
class TestCrypto final : public Crypto {
 public:
  explicit TestCrypto(int fail_at = 0, std::string random = {}) : fail_at_(fail_at), random_(std::move(random)) {}

  std::expected<std::string, ClientError> digest(Hash hash, std::string_view a, std::string_view b) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return mysql::openssl_crypto().digest(hash, a, b);
  }
  std::expected<std::string, ClientError> rsa_oaep_sha1_encrypt(std::string_view,
                                                                std::string_view plaintext) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return "RSA(" + std::string(plaintext) + ")";
  }
  std::expected<std::string, ClientError> ed25519_sign_with_password(std::string_view password,
                                                                     std::string_view message) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return mysql::openssl_crypto().ed25519_sign_with_password(password, message);
  }
  std::expected<std::string, ClientError> pbkdf2_sha512(std::string_view password, std::string_view salt,
                                                        std::uint32_t iterations, std::size_t length) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return mysql::openssl_crypto().pbkdf2_sha512(password, salt, iterations, length);
  }
  std::expected<std::string, ClientError> ed25519_sign(std::string_view private_key,
                                                       std::string_view message) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return mysql::openssl_crypto().ed25519_sign(private_key, message);
  }
  // The client nonce of the parsec exchanges below.
  std::expected<std::string, ClientError> random_bytes(std::size_t count) const override {
    if (++calls_ == fail_at_) return std::unexpected(mysql::client_error(mysql::ErrorKind::out_of_memory));
    return random_.substr(0, count);
  }

  int calls() const { return calls_; }

 private:
  int fail_at_;
  mutable int calls_ = 0;
  std::string random_;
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
  std::string user = std::string(kUser);
  std::string random = {};  // what the system's random generator gives (parsec's client nonce)
};

// One packet of an exchange captured between this client and a real
// server: who sent it, its sequence id, its payload in hex.
struct Captured {
  bool from_server;
  std::uint8_t sequence_id;
  std::string_view hex;
};

ByteScript captured(std::initializer_list<Captured> packets) {
  ByteScript script;
  for (const Captured& p : packets) {
    const std::string framed = packet(p.sequence_id, test::bytes_of_hex(p.hex));
    if (!p.from_server) {
      script.expect_write(framed);
    } else {
      script.expect_read(framed, p.sequence_id == 0 ? Role::greeting : Role::plain);
    }
  }
  return script;
}

// Logins with MariaDB's Ed25519 plugins as real servers answered them:
// MariaDB 11.8.9 (Debian's unstable suite) and 10.11.19 (Debian 12), the
// accounts made with
//   INSTALL SONAME 'auth_ed25519'; INSTALL SONAME 'auth_parsec';
//   CREATE USER ejob IDENTIFIED VIA ed25519 USING PASSWORD('pw:@x');
//   CREATE USER pjob IDENTIFIED VIA parsec USING PASSWORD('pw:@x');
// Each server greets with mysql_native_password and switches to the user's
// plugin with a 32-byte scramble and no NUL after it. parsec's ext-salt
// comes escaped with 0x01: 'P', factor 0 (1024 iterations), the 18-byte
// salt of the account's stored "P0:l9RM06tX7fV5Vqwi66ido0m/:...". The
// client's packets are those the server accepted; parsec's first 32 bytes
// are the client nonce the random generator gave then.
constexpr std::string_view kRealParsecNonce = "fc848fb957affe0d003f22a948a39d1bc026544d3ff389b1df4171c949d4f5a3";
// What a user name that no account has got from MariaDB 11.8.9: a switch
// to parsec (the server picks one of its plugins by the name), an ext-salt,
// and after the signed answer the server's own refusal.
constexpr std::string_view kUnknownUserNonce = "02fa3d7c61b916f87e11b0afe2e8a2afa728e10a44c8f73cfa4220acc00f8e8b";

ByteScript client_ed25519_mariadb_11_8() {
  return captured({
      {true, 0,
       "0a31312e382e392d4d6172696144422d342066726f6d2044656269616e0023000000605f3c4e5234"
       "485100feff2d0200ff81150000000000003d0000003e7e253829643e46262a4147006d7973716c5f"
       "6e61746976655f70617373776f726400"},
      {false, 1,
       "8da20a00000000002d0000000000000000000000000000000000000000000000656a6f62001479f8"
       "6fa55b7cf8371eae03c40a2023e993b03caa70686973686462006d7973716c5f6e61746976655f70"
       "617373776f726400"},
      {true, 2,
       "fe636c69656e745f656432353531390088d6f68559a8aaf6c527aa370ee34a1f14d2588c8761a985"
       "ddefc0f0181a365b"},
      {false, 3,
       "0f8adff1e1e26532cb277004fb7ab8e88d8373448685b628fba3e8c85e1ac489ace68919dbf47c41"
       "8e997b4218e1339092981b87fd19b93b1099c7f8d9b9db06"},
      {true, 4,
       "00000002000000410142354433434133453844313045443535354638363336353936373731374643"
       "453039313841353145354332384131343241363637464334453141363741374346"},
  });
}

ByteScript client_ed25519_mariadb_10_11() {
  return captured({
      {true, 0,
       "0a352e352e352d31302e31312e31392d4d6172696144422d302b6465623132753100060000003659"
       "3e687532365900fef72d0200ff81150000000000001d0000003e677079332e2d3667247b63006d79"
       "73716c5f6e61746976655f70617373776f726400"},
      {false, 1,
       "8da20a00000000002d0000000000000000000000000000000000000000000000656a6f6200144fe3"
       "243b6589617f1a4eb2f9c5aa2bad479495a470686973686462006d7973716c5f6e61746976655f70"
       "617373776f726400"},
      {true, 2,
       "fe636c69656e745f6564323535313900296a12071d62997ab8a239a67f1b707a65e9051cc7537840"
       "b48c26b0addb9c64"},
      {false, 3,
       "86ae25d928ac6c43a2bf3e45a73733db37090b3b2e765f6fb1f29a2672420e6873d932a8e148622b"
       "cad51ab83ffca4748b21ab72d85a4246c23e8a846c487005"},
      {true, 4, "00000002000000"},
  });
}

// The parsec login up to the server's ext-salt (steps 0 to 3), then
// whatever `rest` has.
ByteScript parsec_mariadb_11_8_until_ext_salt() {
  return captured({
      {true, 0,
       "0a31312e382e392d4d6172696144422d342066726f6d2044656269616e00240000007a3229763851"
       "716700feff2d0200ff81150000000000003d0000002e4e7e50563d6e35583e697a006d7973716c5f"
       "6e61746976655f70617373776f726400"},
      {false, 1,
       "8da20a00000000002d0000000000000000000000000000000000000000000000706a6f6200140a41"
       "9ee1b217116cc6f73de9d4ec7c6de3613c9070686973686462006d7973716c5f6e61746976655f70"
       "617373776f726400"},
      {true, 2, "fe706172736563007d9dca9aa14417ae860f94a7100af6e06e452c5dacc80430f7b71c163f6846c6"},
      {false, 3, ""},
  });
}

// parsec's answer to that ext-salt: the client nonce, then the signature.
constexpr std::string_view kRealParsecAnswer =
    "fc848fb957affe0d003f22a948a39d1bc026544d3ff389b1df4171c949d4f5a37e69ef7772737484"
    "bb61b3844c1c7b81c48a8b379063437d8c92c511f72062db102d7b7ccf2a4d40333709c6dee33082"
    "eb6109a8e95905849d685a784d2a750e";
constexpr std::string_view kRealParsecExtSalt = "500097d44cd3ab57edf57956ac22eba89da349bf";

ByteScript parsec_mariadb_11_8(std::string_view ext_salt_payload_hex) {
  return parsec_mariadb_11_8_until_ext_salt().then(captured({
      {true, 4, ext_salt_payload_hex},
      {false, 5, kRealParsecAnswer},
      {true, 6,
       "00000002000000410143363738343836364243354635373338393633423639393145373232343043"
       "454139383035383633443641464631343332353544414139313330463943464434"},
  }));
}

ByteScript parsec_unknown_user_mariadb_11_8() {
  return captured({
      {true, 0,
       "0a31312e382e392d4d6172696144422d342066726f6d2044656269616e0025000000423c462a3d34"
       "2e2800feff2d0200ff81150000000000003d0000007d60482728346c45524b622d006d7973716c5f"
       "6e61746976655f70617373776f726400"},
      {false, 1,
       "8da20a00000000002d00000000000000000000000000000000000000000000006100141083e79e92"
       "1c9e4e21540011d469c1bb2a7db25a70686973686462006d7973716c5f6e61746976655f70617373"
       "776f726400"},
      {true, 2, "fe70617273656300653fbfc4d7a820d10ddbd593760e9c40847a7d0c4439e5cd1af933b00cfac00f"},
      {false, 3, ""},
      {true, 4, "01500097d44cd3ab57edf57956ac22eba89da349bf"},
      {false, 5,
       "02fa3d7c61b916f87e11b0afe2e8a2afa728e10a44c8f73cfa4220acc00f8e8b1b33e96c8a05518b"
       "8426630bb8593573bf0e30a844831b7cc89ba77beed23c6c2126d7b81248cdb65f4477777a71f4f4"
       "c13cdb5bfaf1a6459c39b3338d5d4707"},
      {true, 6,
       "ff15042332383030304163636573732064656e69656420666f722075736572202761274027313237"
       "2e302e302e312720287573696e672070617373776f72643a204e4f29"},
  });
}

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
  const auto parsec_with_ext_salt = [](std::string ext_salt) {
    return parsec_mariadb_11_8_until_ext_salt().expect_read(packet(4, std::move(ext_salt)));
  };
  const std::string real_salt = test::bytes_of_hex(kRealParsecExtSalt).substr(2);
  return {
      {.name = "client_ed25519, checked against MariaDB 11.8.9",
       .script = client_ed25519_mariadb_11_8(),
       .user = "ejob"},
      {.name = "client_ed25519, checked against MariaDB 10.11.19",
       .script = client_ed25519_mariadb_10_11(),
       .user = "ejob"},
      {.name = "parsec, checked against MariaDB 11.8.9",
       .script = parsec_mariadb_11_8("01" + std::string(kRealParsecExtSalt)),
       .user = "pjob",
       .random = test::bytes_of_hex(kRealParsecNonce)},
      {.name = "parsec, an ext-salt without the 0x01 escape",
       .script = parsec_mariadb_11_8(kRealParsecExtSalt),
       .user = "pjob",
       .random = test::bytes_of_hex(kRealParsecNonce)},
      {.name = "parsec, an unknown user: the signed answer, then the server's own refusal, checked against MariaDB "
               "11.8.9",
       .script = parsec_unknown_user_mariadb_11_8(),
       .outcome = "Error 1045 (28000): Access denied for user 'a'@'127.0.0.1' (using password: NO)",
       .user = "a",
       .random = test::bytes_of_hex(kUnknownUserNonce)},
      {.name = "parsec, the server's error in place of the ext-salt",
       .script = parsec_mariadb_11_8_until_ext_salt().expect_read(
           packet(4, testing::err_payload(1045, "28000", "Access denied"))),
       .outcome = "Error 1045 (28000): Access denied",
       .user = "pjob"},
      {.name = "parsec, an ext-salt of another key derivation",
       .script = parsec_with_ext_salt("\x01Q" + std::string(1, '\0') + real_salt),
       .outcome = "malformed packet",
       .user = "pjob"},
      {.name = "parsec, an ext-salt without a salt",
       .script = parsec_with_ext_salt(std::string("\x01P\0", 3)),
       .outcome = "malformed packet",
       .user = "pjob"},
      {.name = "parsec, 2^23 iterations are refused",
       .script = parsec_with_ext_salt("\x01P\x0d" + real_salt),
       .outcome = "the server asks for 2^23 PBKDF2 iterations for the parsec login, more than the client's limit of "
                  "4194304",
       .user = "pjob"},
      {.name = "parsec, a factor past 32 bits is refused",
       .script = parsec_with_ext_salt("\x01P\xff" + real_salt),
       .outcome = "the server asks for 2^265 PBKDF2 iterations for the parsec login, more than the client's limit of "
                  "4194304",
       .user = "pjob"},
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
  settings.user = c.user;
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
    const TestCrypto crypto(0, c.random);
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
    const TestCrypto crypto(0, c.random);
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
    TestCrypto counting(0, c.random);
    const LoginSettings clean_settings = settings_for(c, counting);
    (void)testing::play(login_with(clean_settings), c.script);
    for (int n = 1; n <= counting.calls(); ++n) {
      SCOPED_TRACE(c.name + ", crypto call " + std::to_string(n) + " fails");
      const TestCrypto failing(n, c.random);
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
