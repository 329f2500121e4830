// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/auth.h"

#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sodium/core.h>
#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_scalarmult_ed25519.h>
#include <sodium/utils.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "base/outside_text.h"
#include "console/log_line.h"
#include "store/mysql/openssl_error.h"

namespace dbupdate::store::mysql {

namespace {

constexpr std::size_t kNonceLength = 20;

std::string_view first_20(std::string_view nonce) { return nonce.substr(0, kNonceLength); }

std::string xor_strings(std::string a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

class OpensslCrypto final : public Crypto {
 public:
  std::expected<std::string, ClientError> digest(Hash hash, std::string_view a, std::string_view b) const override {
    clear_openssl_errors();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* md = hash == Hash::sha1 ? EVP_sha1() : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return std::unexpected(client_error(ErrorKind::out_of_memory));
    if (md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || static_cast<int>(length) != EVP_MD_get_size(md)) {
      return std::unexpected(crypto_failed(openssl_failure_cause("the digest failed")));
    }
    return std::string(reinterpret_cast<const char*>(out), length);
  }

  std::expected<std::string, ClientError> rsa_oaep_sha1_encrypt(std::string_view pem,
                                                                std::string_view plaintext) const override {
    clear_openssl_errors();
    // A failure the library met for want of memory says so; the others are
    // the key's or the password's.
    const auto failure = [](std::string_view what) {
      if (openssl_failure_cause() == "out of memory") return std::unexpected(client_error(ErrorKind::out_of_memory));
      return std::unexpected(public_key_error(what));
    };
    // Servers send SubjectPublicKeyInfo ("BEGIN PUBLIC KEY"); the decoder
    // takes the PKCS#1 form ("BEGIN RSA PUBLIC KEY") as well.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    if (!decoder) return std::unexpected(client_error(ErrorKind::out_of_memory));
    const auto* pem_bytes = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t pem_length = pem.size();
    if (OSSL_DECODER_from_data(decoder.get(), &pem_bytes, &pem_length) != 1) raw = nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    if (!key) return failure("not a readable public key");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return failure("not an RSA key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx) return std::unexpected(client_error(ErrorKind::out_of_memory));
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
      return failure("cannot set up RSA-OAEP");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plaintext.size()) != 1) return failure("encryption failed");
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, plaintext.size()) != 1) {
      return failure("the password is too long for the key");
    }
    out.resize(length);
    return out;
  }

  std::expected<std::string, ClientError> ed25519_sign_with_password(std::string_view password,
                                                                     std::string_view message) const override {
    // RFC 8032's signing steps with the key expanded from the whole
    // password: a seed-based API (OpenSSL's, libsodium's crypto_sign) would
    // hash a 32-byte seed instead, so the steps run here on libsodium's
    // scalar and point operations.
    if (sodium_init() < 0) return std::unexpected(crypto_failed("libsodium cannot start"));
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    const auto* pw = reinterpret_cast<const unsigned char*>(password.data());
    Wiped<crypto_hash_sha512_BYTES> h;      // SHA-512(password): scalar half, prefix half
    Wiped<crypto_hash_sha512_BYTES> wide;   // a 64-byte value to reduce mod L
    Wiped<crypto_core_ed25519_SCALARBYTES> a;  // the secret scalar, mod L
    Wiped<crypto_core_ed25519_SCALARBYTES> r;  // the per-signature nonce, mod L
    unsigned char public_key[crypto_core_ed25519_BYTES];
    unsigned char k[crypto_core_ed25519_SCALARBYTES];
    unsigned char ka[crypto_core_ed25519_SCALARBYTES];
    unsigned char signature[kEd25519SignatureLength];  // R || S
    crypto_hash_sha512_state state;
    const auto failed = [] { return std::unexpected(crypto_failed("the Ed25519 signature failed")); };

    if (crypto_hash_sha512(h.bytes, pw, password.size()) != 0) return failed();
    h.bytes[0] &= 248;
    h.bytes[31] &= 127;
    h.bytes[31] |= 64;
    std::memcpy(wide.bytes, h.bytes, 32);
    crypto_core_ed25519_scalar_reduce(a.bytes, wide.bytes);
    if (crypto_scalarmult_ed25519_base_noclamp(public_key, a.bytes) != 0) return failed();
    // r = SHA-512(prefix || M) mod L; R = rB.
    if (crypto_hash_sha512_init(&state) != 0 || crypto_hash_sha512_update(&state, h.bytes + 32, 32) != 0 ||
        crypto_hash_sha512_update(&state, m, message.size()) != 0 ||
        crypto_hash_sha512_final(&state, wide.bytes) != 0) {
      return failed();
    }
    crypto_core_ed25519_scalar_reduce(r.bytes, wide.bytes);
    if (crypto_scalarmult_ed25519_base_noclamp(signature, r.bytes) != 0) return failed();
    // k = SHA-512(R || A || M) mod L; S = (r + k * a) mod L.
    if (crypto_hash_sha512_init(&state) != 0 || crypto_hash_sha512_update(&state, signature, 32) != 0 ||
        crypto_hash_sha512_update(&state, public_key, sizeof public_key) != 0 ||
        crypto_hash_sha512_update(&state, m, message.size()) != 0 ||
        crypto_hash_sha512_final(&state, wide.bytes) != 0) {
      return failed();
    }
    crypto_core_ed25519_scalar_reduce(k, wide.bytes);
    crypto_core_ed25519_scalar_mul(ka, k, a.bytes);
    crypto_core_ed25519_scalar_add(signature + 32, r.bytes, ka);
    sodium_memzero(ka, sizeof ka);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }

  std::expected<std::string, ClientError> pbkdf2_sha512(std::string_view password, std::string_view salt,
                                                        std::uint32_t iterations, std::size_t length) const override {
    clear_openssl_errors();
    if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX || length > INT_MAX) {
      return std::unexpected(crypto_failed("the key derivation's input is too long"));
    }
    std::string key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha512(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(crypto_failed(openssl_failure_cause("the key derivation failed")));
    }
    return key;
  }

  std::expected<std::string, ClientError> ed25519_sign(std::string_view private_key,
                                                       std::string_view message) const override {
    clear_openssl_errors();
    const auto failed = [] {
      return std::unexpected(crypto_failed(openssl_failure_cause("the Ed25519 signature failed")));
    };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(private_key.data()), private_key.size()),
        EVP_PKEY_free);
    if (!key) return failed();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return std::unexpected(client_error(ErrorKind::out_of_memory));
    unsigned char signature[kEd25519SignatureLength];
    std::size_t length = sizeof signature;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != sizeof signature) {
      return failed();
    }
    return std::string(reinterpret_cast<const char*>(signature), length);
  }

  std::expected<std::string, ClientError> random_bytes(std::size_t count) const override {
    clear_openssl_errors();
    if (count > INT_MAX) return std::unexpected(crypto_failed("too many random bytes asked for"));
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
      return std::unexpected(crypto_failed(openssl_failure_cause("no random bytes")));
    }
    return out;
  }

 private:
  // A secret on the stack, wiped when it goes.
  template <std::size_t N>
  struct Wiped {
    unsigned char bytes[N] = {};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { sodium_memzero(bytes, N); }
  };
};

}  // namespace

const Crypto& openssl_crypto() {
  static const OpensslCrypto crypto;
  return crypto;
}

namespace {

enum class NonceFirst { yes, no };

// H(password) XOR H(the nonce's first 20 bytes and H(H(password)), in the
// plugin's order); empty for an empty password.
std::expected<std::string, ClientError> scramble(Crypto::Hash hash, NonceFirst order, std::string_view password,
                                                 std::string_view nonce, const Crypto& crypto) {
  if (password.empty()) return std::string();
  auto stage1 = crypto.digest(hash, password);
  if (!stage1) return stage1;
  auto stage2 = crypto.digest(hash, *stage1);
  if (!stage2) return stage2;
  auto mask = order == NonceFirst::yes ? crypto.digest(hash, first_20(nonce), *stage2)
                                       : crypto.digest(hash, *stage2, first_20(nonce));
  if (!mask) return mask;
  return xor_strings(std::move(*stage1), *mask);
}

}  // namespace

std::expected<std::string, ClientError> scramble_native_password(std::string_view password, std::string_view nonce,
                                                                 const Crypto& crypto) {
  return scramble(Crypto::Hash::sha1, NonceFirst::yes, password, nonce, crypto);
}

std::expected<std::string, ClientError> scramble_caching_sha2(std::string_view password, std::string_view nonce,
                                                              const Crypto& crypto) {
  return scramble(Crypto::Hash::sha256, NonceFirst::no, password, nonce, crypto);
}

std::string xor_password_with_nonce(std::string_view password, std::string_view nonce) {
  std::string out(password);
  out.push_back('\0');
  nonce = first_20(nonce);
  if (nonce.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ nonce[i % nonce.size()]);
  return out;
}

std::expected<std::string, ClientError> encrypt_password(std::string_view pem, std::string_view password,
                                                         std::string_view nonce, const Crypto& crypto) {
  return crypto.rsa_oaep_sha1_encrypt(pem, xor_password_with_nonce(password, nonce));
}

std::expected<std::string, ClientError> sign_ed25519_scramble(std::string_view password, std::string_view scramble,
                                                              const Crypto& crypto) {
  return crypto.ed25519_sign_with_password(password, scramble);
}

std::expected<ParsecSalt, ClientError> decode_parsec_salt(std::string_view ext_salt) {
  if (ext_salt.size() < 3 || static_cast<unsigned char>(ext_salt[0]) != kParsecPbkdf2) {
    return std::unexpected(client_error(ErrorKind::malformed_packet));
  }
  const auto factor = static_cast<std::uint8_t>(ext_salt[1]);
  // 1024 << factor, compared before it is computed: a factor of 22 or more
  // would not fit the 32 bits.
  if (factor >= 22 || (std::uint32_t{1024} << factor) > kMaxParsecIterations) {
    return std::unexpected(parsec_iterations(factor, kMaxParsecIterations));
  }
  return ParsecSalt{std::uint32_t{1024} << factor, std::string(ext_salt.substr(2))};
}

std::expected<std::string, ClientError> parsec_response(std::string_view password, std::string_view scramble,
                                                        const ParsecSalt& salt, const Crypto& crypto) {
  auto key = crypto.pbkdf2_sha512(password, salt.salt, salt.iterations, kEd25519KeyLength);
  if (!key) return key;
  auto nonce = crypto.random_bytes(kParsecClientNonceLength);
  if (!nonce) {
    OPENSSL_cleanse(key->data(), key->size());
    return nonce;
  }
  auto signature = crypto.ed25519_sign(*key, std::string(scramble) + *nonce);
  OPENSSL_cleanse(key->data(), key->size());
  if (!signature) return signature;
  return *nonce + *signature;
}

bool is_plugin_refusal(const ClientError& error) {
  return error.kind == ErrorKind::refused_plugin || error.kind == ErrorKind::unsupported_plugin;
}

std::expected<std::string, ClientError> first_auth_response(std::string_view plugin, std::string_view password,
                                                            std::string_view nonce, const Crypto& crypto) {
  if (plugin == kCachingSha2Password) return scramble_caching_sha2(password, nonce, crypto);
  if (plugin == kNativePassword) return scramble_native_password(password, nonce, crypto);
  if (plugin == kSha256Password) {
    // An empty password is one zero byte; otherwise ask for the server's key.
    if (password.empty()) return std::string(1, '\0');
    return std::string(1, static_cast<char>(kSha256RequestPublicKey));
  }
  if (plugin == kClientEd25519) return sign_ed25519_scramble(password, nonce, crypto);
  // An empty packet: parsec's request for the ext-salt.
  if (plugin == kParsec) return std::string();
  if (plugin == kOldPassword || plugin == kClearPassword) return std::unexpected(refused_plugin(plugin));
  console::log_line("[mysql]", "unknown auth plugin:" + base::escape_outside_text(plugin));
  return std::unexpected(client_error(ErrorKind::unsupported_plugin));
}

}  // namespace dbupdate::store::mysql
