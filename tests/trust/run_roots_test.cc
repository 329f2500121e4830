// SPDX-License-Identifier: Apache-2.0
// One bundle file read by both clients' rules through one trust::RunRoots:
// the MySQL client's TLS context (which refuses a bundle with a block it
// cannot read) and the feed's roots (which pass over such blocks and over
// the trusted form). What one parsed is taken by the other only when both
// rules find the same certificates in the file.

#include "trust/run_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "feed/trusted_roots.h"
#include "store/mysql/tls_context.h"

namespace dbupdate::trust {
namespace {

// A self-signed certificate with its own subject.
X509* make_certificate(EVP_PKEY* key, const std::string& name) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

enum class Form { plain, trusted, plain_with_alias, damaged };

std::string pem_of(X509* cert, Form form) {
  BIO* bio = BIO_new(BIO_s_mem());
  switch (form) {
    case Form::plain: PEM_write_bio_X509(bio, cert); break;
    case Form::trusted: PEM_write_bio_X509_AUX(bio, cert); break;
    case Form::plain_with_alias: {
      // The trusted form's content under the plain form's name.
      X509_alias_set1(cert, reinterpret_cast<const unsigned char*>("alias"), -1);
      unsigned char* der = nullptr;
      const int length = i2d_X509_AUX(cert, &der);
      PEM_write_bio(bio, "CERTIFICATE", "", der, length);
      OPENSSL_free(der);
      break;
    }
    case Form::damaged: BIO_puts(bio, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"); break;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

struct Case {
  const char* name;
  Form second;      // the first certificate is always plain
  bool feed_first;  // the feed reads before the MySQL client
  bool store_reads;
  int feed_finds;
  int parsed;
};

TEST(RunRoots, ABundleIsParsedOnceWhereBothReadersFindTheSameCertificates) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  const Case cases[] = {
      {"plain certificates", Form::plain, false, true, 2, 1},
      // The feed's reader passes over the trusted form.
      {"a certificate in the trusted form", Form::trusted, false, true, 1, 2},
      // The feed's reader drops what follows the certificate.
      {"trust settings after a plain certificate", Form::plain_with_alias, false, true, 2, 2},
      // Refused by the MySQL client, passed over by the feed.
      {"a damaged block", Form::damaged, false, false, 1, 1},
      // What the feed passed over would be the MySQL client's failure.
      {"a damaged block, the feed first", Form::damaged, true, false, 1, 1},
      {"plain certificates, the feed first", Form::plain, true, true, 2, 2},
  };
  char path_template[] = "/tmp/trust-roots-XXXXXX";
  const int fd = mkstemp(path_template);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = path_template;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509* first = make_certificate(key, "first");
    X509* second = make_certificate(key, "second");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pem_of(first, Form::plain) << pem_of(second, c.second);
    X509_free(first);
    X509_free(second);

    RunRoots roots;
    const auto feed_reads = [&] {
      auto loaded = feed::RootCertificates::load(feed::TrustedRoots{path, {}}, &roots);
      EXPECT_TRUE(loaded) << loaded.error().text;
      return loaded ? static_cast<int>(loaded->size()) : -1;
    };
    int found = c.feed_first ? feed_reads() : 0;
    store::mysql::TlsSettings settings;
    settings.mode = store::mysql::SslMode::verify_ca;
    settings.ca_file = path;
    settings.shared_roots = &roots;
    store::mysql::TlsContext context(settings);
    auto engine = context.engine();
    EXPECT_EQ(engine.has_value(), c.store_reads);
    if (!engine) {
      EXPECT_EQ(engine.error().text.rfind("the CA bundle of ssl-ca cannot be read: ", 0), 0u);
    }
    if (!c.feed_first) found = feed_reads();
    EXPECT_EQ(found, c.feed_finds);
    EXPECT_EQ(roots.files_parsed(), static_cast<std::size_t>(c.parsed));
  }
  unlink(path.c_str());
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace dbupdate::trust
