// SPDX-License-Identifier: Apache-2.0
#include "feed/trusted_roots.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/regular_file.h"
#include "feed/url.h"

namespace dbupdate::feed {

namespace {

using base::Error;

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

// A failure that lies with this process, not with the file: it ends the
// load wherever it happens.
bool is_local_failure(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string errno_text(int error) {
  if (error == EMFILE || error == ENFILE) return "too many open files";
  if (error == ENOMEM) return "out of memory";
  return std::strerror(error);
}

Error unreadable(std::string_view variable, std::string_view path, std::string_view reason) {
  return Error{"the trusted roots in " + std::string(variable) + " " + quoted_text(path) +
               " cannot be read: " + std::string(reason)};
}

enum class Parsed { ok, out_of_memory };

// Appends every PEM certificate in `pem` to `out`; a block that does not
// read as one is skipped.
Parsed parse_certificates(std::string_view pem, trust::CertificateStack& out) {
  if (pem.empty()) return Parsed::ok;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return Parsed::out_of_memory;
  while (true) {
    ERR_clear_error();
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate != nullptr) {
      if (!out.push(certificate)) return Parsed::out_of_memory;
      continue;
    }
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) return Parsed::out_of_memory;
    // The end of the text reads as "no start line"; a damaged block was
    // read past, and the next one may still be good.
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
    if (BIO_eof(bio.get()) != 0) break;
  }
  ERR_clear_error();
  return Parsed::ok;
}

}  // namespace

TrustedRoots TrustedRoots::from_process() {
  TrustedRoots roots;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) roots.bundle_file = file;
  roots.directories = split_colon_list(std::getenv("SSL_CERT_DIR"));
  return roots;
}

std::expected<RootCertificates, Error> RootCertificates::load(const TrustedRoots& roots, trust::RunRoots* shared) {
  RootCertificates loaded;
  std::size_t budget = kMaxRootFileBytes;
  const std::string too_large = "larger than the " + std::to_string(kMaxRootFileBytes >> 20) +
                                " MiB that the trusted roots may take";
  using Read = std::expected<std::shared_ptr<const trust::Bundle>, Error>;
  // The certificates of the file at `path`, named by `variable`: as the run
  // parsed them already when the feed's own reading finds the same ones (the
  // file is not read again), else read and parsed here. None: a file of
  // SSL_CERT_DIR that cannot be read, passed over.
  const auto read_file = [&](std::string_view variable, const std::string& path) -> Read {
    if (auto before = shared != nullptr ? shared->find(path) : nullptr) {
      if (before->file_bytes() > budget) return std::unexpected(unreadable(variable, path, too_large));
      return before;
    }
    auto pem = base::read_regular_file(path.c_str(), budget);
    if (!pem) {
      const base::FileNotRead& why = pem.error();
      using Cause = base::FileNotRead::Cause;
      if (why.cause == Cause::system && is_local_failure(why.error))
        return std::unexpected(Error{errno_text(why.error)});
      if (why.cause == Cause::too_large) return std::unexpected(unreadable(variable, path, too_large));
      if (variable == "SSL_CERT_DIR") return nullptr;
      return std::unexpected(
          unreadable(variable, path, why.cause == Cause::system ? errno_text(why.error) : "not a regular file"));
    }
    trust::CertificateStack certificates;
    if (!certificates.valid() || parse_certificates(*pem, certificates) == Parsed::out_of_memory)
      return std::unexpected(Error{"out of memory"});
    auto bundle = std::make_shared<const trust::Bundle>(std::move(certificates), *pem, trust::Reading::passing_over);
    if (shared != nullptr) shared->keep(path, bundle);
    return bundle;
  };
  const auto take = [&](std::shared_ptr<const trust::Bundle> bundle) {
    budget -= bundle->file_bytes();
    loaded.files_.push_back(std::move(bundle));
  };

  if (!roots.bundle_file.empty()) {
    auto bundle = read_file("SSL_CERT_FILE", roots.bundle_file);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    if ((*bundle)->certificates().size() == 0)
      return std::unexpected(unreadable("SSL_CERT_FILE", roots.bundle_file, "it holds no certificate"));
    take(std::move(*bundle));
  }

  for (const std::string& directory : roots.directories) {
    errno = 0;
    const std::unique_ptr<DIR, DirClose> dir(opendir(directory.c_str()));
    if (dir == nullptr) {
      if (is_local_failure(errno)) return std::unexpected(Error{errno_text(errno)});
      continue;
    }
    while (true) {
      errno = 0;
      const dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (is_local_failure(errno)) return std::unexpected(Error{errno_text(errno)});
        break;
      }
      const std::string path = directory + "/" + entry->d_name;
      // Asked first, so that a device or a FIFO is not even opened.
      struct stat info{};
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      auto file = read_file("SSL_CERT_DIR", path);
      if (!file) return std::unexpected(std::move(file.error()));
      if (*file != nullptr) take(std::move(*file));
    }
  }
  return loaded;
}

std::size_t RootCertificates::size() const {
  std::size_t count = 0;
  for (const auto& file : files_) count += static_cast<std::size_t>(file->certificates().size());
  return count;
}

bool RootCertificates::add_to(X509_STORE* store) const {
  // X509_STORE_add_cert looks for a duplicate first, and that search sorts
  // the store's objects again after every addition: a large bundle would
  // take time quadratic in its size. The store of a new TLS context is this
  // thread's alone, so the objects are pushed as they are and sorted once.
  if (X509_STORE_lock(store) != 1) return false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  bool ok = objects != nullptr;
  const auto push = [&](const trust::CertificateStack& certificates) {
    for (int i = 0; ok && i < certificates.size(); ++i) {
      X509_OBJECT* object = X509_OBJECT_new();
      ok = object != nullptr && X509_OBJECT_set1_X509(object, certificates.at(i)) == 1 &&
           sk_X509_OBJECT_push(objects, object) > 0;
      if (!ok) X509_OBJECT_free(object);
    }
  };
  for (const auto& file : files_) push(file->certificates());
  if (objects != nullptr) sk_X509_OBJECT_sort(objects);
  X509_STORE_unlock(store);
  ERR_clear_error();
  return ok;
}

}  // namespace dbupdate::feed
