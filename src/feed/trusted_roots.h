// SPDX-License-Identifier: Apache-2.0
#pragma once

// The certificates a TLS peer is verified against: the system's, or the ones
// the environment names. SSL_CERT_FILE is one bundle file used instead of
// the system bundle; SSL_CERT_DIR is a colon-separated list of directories
// of single certificates used instead of the system's directory.

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace dbupdate::feed {

struct TrustedRoots {
  std::string bundle_file;               // empty: the system bundle
  std::vector<std::string> directories;  // empty: the system directory

  static TrustedRoots from_process();
};

// The certificates of the SSL_CERT_DIR directories, read once and added to
// each new TLS context. Every regular file is read, whatever its name (a
// directory lookup by subject hash would find only hash-named files); a file
// may hold several PEM certificates; what does not read as one is skipped,
// as are directories that cannot be opened.
class RootCertificates {
 public:
  static RootCertificates load(const std::vector<std::string>& directories);

  std::size_t size() const { return certificates_.size(); }
  // Adds every certificate to `store`, which takes its own references.
  void add_to(X509_STORE* store) const;

 private:
  struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::vector<std::unique_ptr<X509, X509Free>> certificates_;
};

}  // namespace dbupdate::feed
