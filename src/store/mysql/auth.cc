// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/auth.h"

#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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
  if (plugin == kOldPassword || plugin == kClearPassword) return std::unexpected(refused_plugin(plugin));
  console::log_line("[mysql]", "unknown auth plugin:" + base::escape_outside_text(plugin));
  return std::unexpected(client_error(ErrorKind::unsupported_plugin));
}

}  // namespace dbupdate::store::mysql
