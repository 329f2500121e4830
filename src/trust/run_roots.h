// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files of trusted root certificates that one run has parsed, shared by
// the job's two TLS clients: the MySQL connection and the feed both verify
// their peer against the bundle of SSL_CERT_FILE (and the files of
// SSL_CERT_DIR), and a bundle of thousands of certificates takes seconds and
// tens of MiB to parse. Each client reads its files by its own rules and
// words its own failures; what it parsed from a file it keeps here under
// the file's path, and a client about to read a file first asks for it
// here. A file's certificates are handed on only when every reader of it
// would have found the same ones: the MySQL client's reader, which refuses
// a file with a block it cannot read, found nothing in it that the feed's
// reader passes over.

#include <openssl/x509.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace dbupdate::trust {

// A stack of certificates holding one reference to each.
class CertificateStack {
 public:
  // An empty stack; none when memory ran out (see valid()).
  CertificateStack() : stack_(sk_X509_new_null()) {}
  ~CertificateStack() { sk_X509_pop_free(stack_, X509_free); }
  CertificateStack(CertificateStack&& other) noexcept : stack_(std::exchange(other.stack_, nullptr)) {}
  CertificateStack& operator=(CertificateStack&& other) noexcept {
    std::swap(stack_, other.stack_);
    return *this;
  }
  CertificateStack(const CertificateStack&) = delete;
  CertificateStack& operator=(const CertificateStack&) = delete;

  bool valid() const { return stack_ != nullptr; }
  int size() const { return stack_ != nullptr ? sk_X509_num(stack_) : 0; }
  X509* at(int index) const { return sk_X509_value(stack_, index); }
  // Takes over the reference `certificate` holds; false (and the reference
  // dropped) when memory ran out.
  bool push(X509* certificate);
  // Adds a reference of its own to each certificate of `other`; false when
  // memory ran out (what was added stays).
  bool push_all(const CertificateStack& other);
  STACK_OF(X509) * get() const { return stack_; }

 private:
  STACK_OF(X509) * stack_;
};

// How a bundle's certificates were read from its text.
enum class Reading {
  // Every block that looked like a certificate read as one: nothing was
  // passed over.
  whole,
  // Blocks that did not read were passed over.
  passing_over,
};

// The certificates of one file, in the file's order; never changed
// after it is made, so that threads may share it.
class Bundle {
 public:
  // `certificates` were read from `pem`, the whole text of the file.
  Bundle(CertificateStack certificates, std::string_view pem, Reading reading);

  const CertificateStack& certificates() const { return certificates_; }
  // The size of the file it was read from.
  std::size_t file_bytes() const { return file_bytes_; }
  // Read whole, and every certificate in the plain form ("CERTIFICATE" or
  // "X509 CERTIFICATE", nothing after the certificate in its block): a
  // reader that takes the plain form only and passes over what it cannot
  // read finds these same certificates in the same text.
  bool same_for_every_reader() const { return same_for_every_reader_; }

 private:
  CertificateStack certificates_;
  std::size_t file_bytes_;
  bool same_for_every_reader_;
};

// The files parsed in one run, by the path they were read from. Owned by
// the run and passed to both clients; any thread may use it.
class RunRoots {
 public:
  RunRoots() = default;
  RunRoots(const RunRoots&) = delete;
  RunRoots& operator=(const RunRoots&) = delete;

  // What was parsed earlier in the run from the file at `path`, when it is
  // the same for every reader; else none, and the caller reads the file.
  std::shared_ptr<const Bundle> find(std::string_view path) const;
  // Keeps `bundle`, just parsed from the file at `path`, in place of what
  // was kept for that path before.
  void keep(std::string_view path, std::shared_ptr<const Bundle> bundle);
  // How many files were parsed and kept in the run.
  std::size_t files_parsed() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Bundle>, std::less<>> bundles_;
  std::size_t parsed_ = 0;
};

}  // namespace dbupdate::trust
