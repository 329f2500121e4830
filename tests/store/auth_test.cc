// SPDX-License-Identifier: Apache-2.0
// The plugins' computations: scrambles against independently computed
// values, the RSA path against a key pair the test holds, and the Ed25519
// signatures against the public keys that MariaDB stores for the
// passwords, checked with OpenSSL's standard verification.

#include "store/mysql/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "fake_server.h"
#include "hex_text.h"

namespace dbupdate::store::mysql {
namespace {

constexpr std::string_view kNonce = "abcdefghij0123456789";

TEST(Scrambles, MatchValuesComputedElsewhereAndAreEmptyForAnEmptyPassword) {
  EXPECT_EQ(test::hex_of(*scramble_native_password("secret", kNonce)), "99db25ccb2a625f0e7cf4ce2e895ef9609dfe5e4");
  EXPECT_EQ(test::hex_of(*scramble_caching_sha2("secret", kNonce)),
            "bd7d89fc1c297010da753d08822e9e48d3eafbb6e68e1f9b403be12dc5687a40");
  // Only the first 20 bytes count: a trailing NUL left on the nonce changes nothing.
  EXPECT_EQ(*scramble_native_password("secret", std::string(kNonce) + '\0'),
            *scramble_native_password("secret", kNonce));
  EXPECT_EQ(*scramble_native_password("", kNonce), "");
  EXPECT_EQ(*scramble_caching_sha2("", kNonce), "");
}

TEST(RsaPath, EncryptedPasswordDecryptsToThePasswordAndItsNulXoredWithTheNonce) {
  auto encrypted = encrypt_password(testing::test_public_key_pem(), "p:@/()?", kNonce);
  ASSERT_TRUE(encrypted) << encrypted.error().text;
  EXPECT_EQ(encrypted->size(), 256u);
  std::string expected = std::string("p:@/()?") + '\0';
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ kNonce[i % 20]);
  EXPECT_EQ(testing::decrypt_with_test_key(*encrypted), expected);
}

TEST(RsaPath, KeysThatAreNotRsaOrNotKeysAreRefused) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  const std::string ec_pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(ec);

  auto not_rsa = encrypt_password(ec_pem, "pw", kNonce);
  ASSERT_FALSE(not_rsa);
  EXPECT_EQ(not_rsa.error().text, "server public key: not an RSA key");
  auto garbage = encrypt_password("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n", "pw", kNonce);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text, "server public key: not a readable public key");
  auto too_long = encrypt_password(testing::test_public_key_pem(), std::string(300, 'x'), kNonce);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text.find("xxx"), std::string::npos);
}

// A 32-byte public key from MariaDB's unpadded base64.
std::string public_key_of(std::string_view base64) {
  std::string padded = std::string(base64) + "=";
  unsigned char out[48];
  const int length = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(padded.data()),
                                     static_cast<int>(padded.size()));
  EXPECT_EQ(length, 33);
  return std::string(reinterpret_cast<const char*>(out), 32);
}

bool verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// client_ed25519's key is expanded from SHA-512 of the whole password: its
// signatures verify under the key MariaDB stores for the password (its
// documented ed25519_password("secret"), and what a server stored for
// "pw:@x"), over every byte of the scramble, a last zero byte included.
TEST(Ed25519Signatures, ClientEd25519SignsUnderTheKeyMariadbStoresForThePassword) {
  const std::string scramble = test::bytes_of_hex("88d6f68559a8aaf6c527aa370ee34a1f14d2588c8761a985ddefc0f0181a3600");
  const struct {
    std::string_view password, stored;
  } cases[] = {{"secret", "ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY"},
               {"pw:@x", "jyvnp/G9U78X6zJ0BQrP6FrLM0WARid5aO/yMetkfjw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto signature = sign_ed25519_scramble(c.password, scramble);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(verifies(public_key_of(c.stored), scramble, *signature));
    EXPECT_FALSE(verifies(public_key_of(c.stored), scramble.substr(0, 31), *signature));
  }
}

// parsec: PBKDF2-HMAC-SHA512 (value computed elsewhere), whose 32 bytes are
// the Ed25519 private key of the public key the server stored
// ("P0:l9RM06tX7fV5Vqwi66ido0m/:826EsX5r..."), and the answer: the client
// nonce, then the signature of the server's scramble and that nonce.
TEST(Ed25519Signatures, ParsecDerivesTheStoredKeyAndSignsBothScrambles) {
  const std::string salt = test::bytes_of_hex("97d44cd3ab57edf57956ac22eba89da349bf");
  auto key = openssl_crypto().pbkdf2_sha512("pw:@x", salt, 1024, 32);
  ASSERT_TRUE(key);
  EXPECT_EQ(test::hex_of(*key), "0323aea8091737f73688c6e282ad25a790afd0c5b6ad89c521ab11bcc9dd4d11");

  const std::string scramble(32, 's');
  auto answer = parsec_response("pw:@x", scramble, ParsecSalt{1024, salt});
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(answer->size(), 96u);
  const std::string client_nonce = answer->substr(0, 32);
  const std::string stored = public_key_of("826EsX5rwDzenXzOu3RT0r02rp+EL0MqLtczJhL0dwc");
  EXPECT_TRUE(verifies(stored, scramble + client_nonce, answer->substr(32)));
  // A fresh client nonce for each answer.
  EXPECT_NE(parsec_response("pw:@x", scramble, ParsecSalt{1024, salt})->substr(0, 32), client_nonce);
}

// RFC 8032, section 7.1, TEST 1: the signature of the empty message.
TEST(Ed25519Signatures, SeedSignatureMatchesTheRfcVector) {
  auto signature = openssl_crypto().ed25519_sign(
      test::bytes_of_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), "");
  ASSERT_TRUE(signature);
  EXPECT_EQ(test::hex_of(*signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
}

TEST(ParsecSalt, DecodesTheIterationsAndSaltUpToTheClientsLimit) {
  const struct {
    std::string ext_salt;
    std::string outcome;  // "iterations salt" or the failure's text
  } cases[] = {
      {std::string("P\0salt", 6), "1024 salt"},
      {"P\x01s", "2048 s"},
      {"P\x0csalt", "4194304 salt"},
      {"P\x0dsalt",
       "the server asks for 2^23 PBKDF2 iterations for the parsec login, more than the client's limit of 4194304"},
      {"P\x16salt",
       "the server asks for 2^32 PBKDF2 iterations for the parsec login, more than the client's limit of 4194304"},
      {std::string("P\x00", 2), "malformed packet"},
      {"P", "malformed packet"},
      {"", "malformed packet"},
      {std::string("Q\0salt", 6), "malformed packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::hex_of(c.ext_salt));
    auto salt = decode_parsec_salt(c.ext_salt);
    EXPECT_EQ(salt ? std::to_string(salt->iterations) + " " + salt->salt : salt.error().text, c.outcome);
  }
}

TEST(FirstResponse, EachPluginsFirstAnswer) {
  EXPECT_EQ(*first_auth_response("mysql_native_password", "secret", kNonce),
            *scramble_native_password("secret", kNonce));
  EXPECT_EQ(*first_auth_response("caching_sha2_password", "secret", kNonce), *scramble_caching_sha2("secret", kNonce));
  EXPECT_EQ(*first_auth_response("sha256_password", "secret", kNonce), std::string(1, '\x01'));
  EXPECT_EQ(*first_auth_response("sha256_password", "", kNonce), std::string(1, '\0'));
  EXPECT_EQ(*first_auth_response("client_ed25519", "secret", kNonce), *sign_ed25519_scramble("secret", kNonce));
  EXPECT_EQ(*first_auth_response("parsec", "secret", kNonce), "");
  EXPECT_FALSE(first_auth_response("mysql_clear_password", "secret", kNonce));
  EXPECT_FALSE(first_auth_response("mysql_old_password", "secret", kNonce));
}

}  // namespace
}  // namespace dbupdate::store::mysql
