// SPDX-License-Identifier: Apache-2.0
#pragma once

// The authentication plugins' computations, as pure functions. The plugin
// algorithms are the ones MySQL publishes for its servers; the password
// never leaves the client in clear text.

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

// caching_sha2_password's replies in AuthMoreData, and its key request.
inline constexpr unsigned char kCachingSha2FastAuthOk = 0x03;
inline constexpr unsigned char kCachingSha2FullAuth = 0x04;
inline constexpr unsigned char kCachingSha2RequestPublicKey = 0x02;
// sha256_password's key request, sent as the first response.
inline constexpr unsigned char kSha256RequestPublicKey = 0x01;

// The cryptography the plugins need, behind one interface: tests make any
// call fail, or decrypt what the client sent with a key pair of their own.
// The real one is OpenSSL's (openssl_crypto()). Every failure is returned,
// never a partial or empty value: a response computed from a failed digest
// could be the password's plain hash.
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
};

// OpenSSL's libcrypto.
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

// The first response the named plugin sends for `password` and `nonce`.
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
