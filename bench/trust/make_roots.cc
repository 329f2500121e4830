// SPDX-License-Identifier: Apache-2.0
// Writes a bundle of COUNT distinct self-signed root certificates (one P-256
// key, each with its own subject and serial number) to PATH, for
// bench/trust/run.
//
//   build/bench/make_roots COUNT PATH

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_roots COUNT PATH\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(argv[2], "w"), BIO_free);
  if (count < 0 || !key || !out) {
    std::fprintf(stderr, "make_roots: cannot start\n");
    return 1;
  }
  for (long serial = 1; serial <= count; ++serial) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    const std::string cn = "dbupdate bench root " + std::to_string(serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const bool made = ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365) != nullptr &&
                      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
                      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
                      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
                      PEM_write_bio_X509(out.get(), cert.get()) == 1;
    if (!made) {
      std::fprintf(stderr, "make_roots: certificate %ld failed\n", serial);
      return 1;
    }
  }
  return BIO_flush(out.get()) == 1 ? 0 : 1;
}
