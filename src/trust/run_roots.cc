// SPDX-License-Identifier: Apache-2.0
#include "trust/run_roots.h"

#include <utility>

namespace dbupdate::trust {

namespace {

// The feed's reader passes over blocks of this form, which the MySQL
// client's reader takes. Looked for anywhere in the text: a line that only
// looks like it keeps the bundle from being handed on, which costs one more
// parse and nothing else.
constexpr std::string_view kTrustedForm = "-----BEGIN TRUSTED CERTIFICATE-----";

// What follows a certificate in its block: a reader of the plain form
// drops it.
bool has_trust_settings(X509* certificate) {
  return X509_alias_get0(certificate, nullptr) != nullptr || X509_keyid_get0(certificate, nullptr) != nullptr ||
         X509_get0_trust_objects(certificate) != nullptr || X509_get0_reject_objects(certificate) != nullptr;
}

bool all_plain(const CertificateStack& certificates, std::string_view pem) {
  if (pem.find(kTrustedForm) != std::string_view::npos) return false;
  for (int i = 0; i < certificates.size(); ++i) {
    if (has_trust_settings(certificates.at(i))) return false;
  }
  return true;
}

}  // namespace

bool CertificateStack::push(X509* certificate) {
  if (stack_ == nullptr || sk_X509_push(stack_, certificate) == 0) {
    X509_free(certificate);
    return false;
  }
  return true;
}

bool CertificateStack::push_all(const CertificateStack& other) {
  for (int i = 0; i < other.size(); ++i) {
    X509* certificate = other.at(i);
    if (X509_up_ref(certificate) != 1 || !push(certificate)) return false;
  }
  return true;
}

Bundle::Bundle(CertificateStack certificates, std::string_view pem, Reading reading)
    : certificates_(std::move(certificates)),
      file_bytes_(pem.size()),
      same_for_every_reader_(reading == Reading::whole && all_plain(certificates_, pem)) {}

std::shared_ptr<const Bundle> RunRoots::find(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  const auto found = bundles_.find(path);
  if (found == bundles_.end() || !found->second->same_for_every_reader()) return nullptr;
  return found->second;
}

void RunRoots::keep(std::string_view path, std::shared_ptr<const Bundle> bundle) {
  const std::lock_guard lock(mutex_);
  ++parsed_;
  if (const auto found = bundles_.find(path); found != bundles_.end()) {
    found->second = std::move(bundle);
  } else {
    bundles_.emplace(std::string(path), std::move(bundle));
  }
}

std::size_t RunRoots::files_parsed() const {
  const std::lock_guard lock(mutex_);
  return parsed_;
}

}  // namespace dbupdate::trust
