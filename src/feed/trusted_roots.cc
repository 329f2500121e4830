// SPDX-License-Identifier: Apache-2.0
#include "feed/trusted_roots.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace dbupdate::feed {

namespace {

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::vector<std::string> split_colon_list(const char* value) {
  std::vector<std::string> parts;
  if (value == nullptr || *value == '\0') return parts;
  std::string_view rest = value;
  while (true) {
    const std::size_t colon = rest.find(':');
    if (colon != 0 && !rest.empty()) parts.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return parts;
}

}  // namespace

TrustedRoots TrustedRoots::from_process() {
  TrustedRoots roots;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) roots.bundle_file = file;
  roots.directories = split_colon_list(std::getenv("SSL_CERT_DIR"));
  return roots;
}

RootCertificates RootCertificates::load(const std::vector<std::string>& directories) {
  RootCertificates roots;
  for (const std::string& directory : directories) {
    const std::unique_ptr<DIR, DirClose> dir(opendir(directory.c_str()));
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string path = directory + "/" + entry->d_name;
      struct stat info {};
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
      if (file == nullptr) continue;
      while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
        roots.certificates_.emplace_back(certificate);
      }
    }
  }
  // The end of each file reads as an error; none of them is the caller's.
  ERR_clear_error();
  return roots;
}

void RootCertificates::add_to(X509_STORE* store) const {
  for (const auto& certificate : certificates_) X509_STORE_add_cert(store, certificate.get());
  // A certificate the store holds already is refused with an error: harmless.
  ERR_clear_error();
}

}  // namespace dbupdate::feed
