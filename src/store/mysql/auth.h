// SPDX-License-Identifier: Apache-2.0
#pragma once

// The authentication plugins' computations, as pure functions. The plugin
// algorithms are the ones MySQL publishes for its servers, and MariaDB's
// two Ed25519 logins (client_ed25519 and parsec) as MariaDB describes them;
// the password never leaves the client in clear text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/mysql/client_error.h"

namespace dbupdate::store::mysql {

inline constexpr std::string_view kNativePassword = "mysql_native_password";
inline constexpr std::string_view kCachingSha2Password = "caching_sha2_password";
inline constexpr std::string_view kSha256Password = "sha256_password";
inline constexpr std::string_view kOldPassword = "mysql_old_password";
inline constexpr std::string_view kClearPassword = "mysql_clear_password";
inline constexpr std::string_view kClientEd25519 = "client_ed25519";
inline constexpr std::string_view kParsec = "parsec";

// caching_sha2_password's replies in AuthMoreData, and its key request.
inline constexpr unsigned char kCachingSha2FastAuthOk = 0x03;
inline constexpr unsigned char kCachingSha2FullAuth = 0x04;
inline constexpr unsigned char kCachingSha2RequestPublicKey = 0x02;
// sha256_password's key request, sent as the first response.
inline constexpr unsigned char kSha256RequestPublicKey = 0x01;

// parsec's ext-salt, which the server sends when the client's first answer
// (an empty packet) asks for it: 'P' (the key is derived with
// PBKDF2-HMAC-SHA512), the iteration factor f (1024 << f iterations), then
// the salt. The client derives at most this many iterations: 2^22, about
// 1.5 s of one core, where the servers' default is 1024 and their stated
// ceiling 2^30 would keep the client busy for minutes.
inline constexpr unsigned char kParsecPbkdf2 = 'P';
inline constexpr std::uint32_t kMaxParsecIterations = 1 << 22;
inline constexpr std::size_t kEd25519KeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;
// The client's own scramble in parsec's answer.
inline constexpr std::size_t kParsecClientNonceLength = 32;

// The cryptography the plugins need, behind one interface: tests make any
// call fail, decrypt what the client sent with a key pair of their own, or
// fix the random bytes. The real one is OpenSSL's libcrypto, with
// libsodium's curve arithmetic for client_ed25519 (openssl_crypto()). Every
// failure is returned, never a partial or empty value: a response computed
// from a failed digest could be the password's plain hash.
class Crypto {
 public:
  enum class Hash { sha1, sha256 };
  virtual ~Crypto() = default;

  // hash(a || b). Fails with "out of memory" when the library cannot
  // allocate, else with "the password scramble cannot be computed: ...".
  virtual std::expected<std::string, ClientError> digest(Hash hash, std::string_view a,
                                                         std::string_view b = {}) const = 0;

  // Encrypts `plaintext` with the RSA public key `pem` (SubjectPublicKeyInfo
  // or PKCS#1, PEM) using OAEP with SHA-1 and MGF1-SHA-1. Fails with "out of
  // memory", or with a "server public key: ..." text when the key is not a
  // readable RSA key or the plaintext is too long for it.
  virtual std::expected<std::string, ClientError> rsa_oaep_sha1_encrypt(std::string_view pem,
                                                                        std::string_view plaintext) const = 0;

  // The 64-byte Ed25519 signature (RFC 8032, section 5.1.6) of `message`
  // under client_ed25519's key, whose secret scalar and nonce prefix are the
  // two halves of SHA-512 of the whole password, where standard Ed25519
  // hashes a 32-byte seed. Fails with "out of memory" or "the password
  // scramble cannot be computed: ...".
  virtual std::expected<std::string, ClientError> ed25519_sign_with_password(std::string_view password,
                                                                             std::string_view message) const = 0;

  // PBKDF2-HMAC-SHA512 of `password` with `salt` and `iterations`,
  // `length` bytes. Fails as the signature does.
  virtual std::expected<std::string, ClientError> pbkdf2_sha512(std::string_view password, std::string_view salt,
                                                                std::uint32_t iterations, std::size_t length) const = 0;

  // The 64-byte Ed25519 signature of `message` under the 32-byte private
  // key `private_key` (RFC 8032). Fails as the signature above does.
  virtual std::expected<std::string, ClientError> ed25519_sign(std::string_view private_key,
                                                               std::string_view message) const = 0;

  // `count` bytes from the system's random generator. Fails as above.
  virtual std::expected<std::string, ClientError> random_bytes(std::size_t count) const = 0;
};

// OpenSSL's libcrypto, with libsodium for client_ed25519.
const Crypto& openssl_crypto();

// SHA1(password) XOR SHA1(nonce[0..20) || SHA1(SHA1(password))); empty for
// an empty password. Fails with the digest's failure.
std::expected<std::string, ClientError> scramble_native_password(std::string_view password, std::string_view nonce,
                                                                 const Crypto& crypto = openssl_crypto());

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) || nonce[0..20));
// empty for an empty password. Fails with the digest's failure.
std::expected<std::string, ClientError> scramble_caching_sha2(std::string_view password, std::string_view nonce,
                                                              const Crypto& crypto = openssl_crypto());

// (password || 0x00)[i] XOR nonce[i % 20]: what the RSA paths encrypt.
std::string xor_password_with_nonce(std::string_view password, std::string_view nonce);

// The password as the server's RSA key wants it: XORed with the nonce, then
// encrypted with `crypto`'s RSA-OAEP.
std::expected<std::string, ClientError> encrypt_password(std::string_view pem, std::string_view password,
                                                         std::string_view nonce,
                                                         const Crypto& crypto = openssl_crypto());

// client_ed25519's answer: the signature of the server's whole scramble
// (32 bytes from MariaDB, the last of which may be zero). Fails with the
// crypto's failure.
std::expected<std::string, ClientError> sign_ed25519_scramble(std::string_view password, std::string_view scramble,
                                                              const Crypto& crypto = openssl_crypto());

// parsec's ext-salt, decoded.
struct ParsecSalt {
  std::uint32_t iterations = 0;
  std::string salt;
};

// Decodes the ext-salt ('P', factor, salt; a leading 0x01 that escapes it is
// the caller's to drop). Fails with "malformed packet" for another key
// derivation, a missing factor or an empty salt, and with the iteration
// refusal for more than kMaxParsecIterations.
std::expected<ParsecSalt, ClientError> decode_parsec_salt(std::string_view ext_salt);

// parsec's answer: a fresh 32-byte client nonce, then the Ed25519 signature
// of the server's scramble followed by that nonce, under the private key
// PBKDF2-HMAC-SHA512(password, salt, iterations) of 32 bytes. Fails with the
// crypto's failure.
std::expected<std::string, ClientError> parsec_response(std::string_view password, std::string_view scramble,
                                                        const ParsecSalt& salt,
                                                        const Crypto& crypto = openssl_crypto());

// The first response the named plugin sends for `password` and `nonce`
// (parsec's is empty: it asks for the ext-salt).
// Refuses the old-password and clear-text plugins with a text that names
// them, and any other unknown plugin with "this authentication plugin is not
// supported" (after its "unknown auth plugin:" log line); fails with the
// digest's failure too.
std::expected<std::string, ClientError> first_auth_response(std::string_view plugin, std::string_view password,
                                                            std::string_view nonce,
                                                            const Crypto& crypto = openssl_crypto());

// The failure is the plugin's refusal, which the login answers by falling
// back to mysql_native_password; any other failure ends the login.
bool is_plugin_refusal(const ClientError& error);

}  // namespace dbupdate::store::mysql
