// SPDX-License-Identifier: Apache-2.0
// The plugins' computations: scrambles against independently computed
// values, and the RSA path against a key pair the test holds.

#include "store/mysql/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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

TEST(FirstResponse, EachPluginsFirstAnswer) {
  EXPECT_EQ(*first_auth_response("mysql_native_password", "secret", kNonce),
            *scramble_native_password("secret", kNonce));
  EXPECT_EQ(*first_auth_response("caching_sha2_password", "secret", kNonce), *scramble_caching_sha2("secret", kNonce));
  EXPECT_EQ(*first_auth_response("sha256_password", "secret", kNonce), std::string(1, '\x01'));
  EXPECT_EQ(*first_auth_response("sha256_password", "", kNonce), std::string(1, '\0'));
  EXPECT_FALSE(first_auth_response("mysql_clear_password", "secret", kNonce));
  EXPECT_FALSE(first_auth_response("mysql_old_password", "secret", kNonce));
}

}  // namespace
}  // namespace dbupdate::store::mysql
