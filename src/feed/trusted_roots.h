// SPDX-License-Identifier: Apache-2.0
#pragma once

// The certificates a TLS peer is verified against: the system's, or the ones
// the environment names. SSL_CERT_FILE is one bundle file used instead of
// the system bundle; SSL_CERT_DIR is a colon-separated list of directories
// of single certificates used instead of the system's directory.

#include <openssl/x509.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "trust/run_roots.h"

namespace dbupdate::feed {

struct TrustedRoots {
  std::string bundle_file;               // empty: the system bundle
  std::vector<std::string> directories;  // empty: the system directory

  static TrustedRoots from_process();
};

// The most bytes that the files of SSL_CERT_FILE and SSL_CERT_DIR may hold
// together, as much as the MySQL client takes from SSL_CERT_FILE: some
// eighty times the system bundle (which loads in 20 ms), and at most about
// five seconds of parsing.
inline constexpr std::size_t kMaxRootFileBytes = std::size_t{16} << 20;

// The certificates of the SSL_CERT_FILE bundle and the SSL_CERT_DIR
// directories, read once into memory and added to each new TLS context.
// Files are opened without waiting (a FIFO never holds the job) and only
// regular files are read. In the directories every regular file is read,
// whatever its name (a lookup by subject hash would find only hash-named
// files); a file may hold several PEM certificates; what does not read as
// one is skipped, as are files and directories that cannot be opened.
class RootCertificates {
 public:
  // Reads the files that `roots` names (none: an empty set). A file is
  // taken from `shared` when the run has parsed it already in a way that
  // gives the same certificates (the MySQL connection verifying against
  // SSL_CERT_FILE, or the hash entries of SSL_CERT_DIR), and kept there when
  // it is parsed here. Fails with
  // `the trusted roots in SSL_CERT_FILE "<path>" cannot be read: <reason>`
  // (the reason: "not a regular file", "larger than the 16 MiB that the
  // trusted roots may take", "it holds no certificate", or the system's),
  // the same naming SSL_CERT_DIR and the file for a directory's file over the
  // size limit, "too many open files", or "out of memory".
  static std::expected<RootCertificates, base::Error> load(const TrustedRoots& roots,
                                                           trust::RunRoots* shared = nullptr);

  std::size_t size() const;
  // Adds every certificate to `store`; false when memory ran out.
  bool add_to(X509_STORE* store) const;

 private:
  // One for each file read: SSL_CERT_FILE's bundle, then SSL_CERT_DIR's files.
  std::vector<std::shared_ptr<const trust::Bundle>> files_;
};

}  // namespace dbupdate::feed
