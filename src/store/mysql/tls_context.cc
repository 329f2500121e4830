// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "store/mysql/openssl_error.h"
#include "store/mysql/setting_file.h"

namespace dbupdate::store::mysql {

namespace {

using Failure = std::unexpected<base::Error>;

Failure fail(std::string text) { return std::unexpected(base::Error{std::move(text)}); }
Failure fail(base::Error error) { return std::unexpected(std::move(error)); }

// The job reads no standard input and asks nobody anything: a PEM block
// that wants a pass phrase gets none, and `asked` (when given) says it
// was wanted.
int refuse_pass_phrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// Verification of the server's chain against the roots list; everything
// else (the host or address to match, the time) comes from the
// connection's parameters as usual.
int verify_against_roots(X509_STORE_CTX* store, void* roots) {
  X509_STORE_CTX_set0_trusted_stack(store, static_cast<STACK_OF(X509)*>(roots));
  return X509_verify_cert(store);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::expected<Bio, base::Error> memory_bio(const std::string& bytes) {
  clear_openssl_errors();
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  if (!bio) return fail(openssl_failure_cause("out of memory"));
  return bio;
}

// After a loop of PEM reads: the last read found no further block (the
// normal end of the text, which OpenSSL reports as "no start line"), or
// the cause of what stopped it.
std::expected<void, base::Error> pem_ended_cleanly() {
  const unsigned long first = ERR_peek_error();
  const unsigned long last = ERR_peek_last_error();
  if (first == last && ERR_GET_LIB(first) == ERR_LIB_PEM && ERR_GET_REASON(first) == PEM_R_NO_START_LINE) {
    clear_openssl_errors();
    return {};
  }
  return fail(openssl_failure_cause());
}

// Appends every certificate of the PEM text `pem` to `roots`. The cause
// when it holds none, or one cannot be read.
std::expected<void, base::Error> add_certificates(STACK_OF(X509) * roots, const std::string& pem) {
  auto bio = memory_bio(pem);
  if (!bio) return std::unexpected(bio.error());
  int count = 0;
  clear_openssl_errors();
  while (X509* certificate = PEM_read_bio_X509_AUX(bio->get(), nullptr, refuse_pass_phrase, nullptr)) {
    if (sk_X509_push(roots, certificate) == 0) {
      X509_free(certificate);
      return fail("out of memory");
    }
    ++count;
  }
  if (auto ended = pem_ended_cleanly(); !ended) return ended;
  if (count == 0) return fail("no certificate in it");
  return {};
}

// A failure for want of memory is the memory's, whatever was being read.
std::string named_cause(std::string_view what, const std::string& cause) {
  if (cause == "out of memory") return cause;
  return std::string(what) + " cannot be read: " + cause;
}

// Adds a reference of `roots`' own to each of `certificates`.
bool add_shared(STACK_OF(X509) * roots, const trust::CertificateStack& certificates) {
  for (int i = 0; i < certificates.size(); ++i) {
    X509* certificate = certificates.at(i);
    if (X509_up_ref(certificate) != 1) return false;
    if (sk_X509_push(roots, certificate) == 0) {
      X509_free(certificate);
      return false;
    }
  }
  return true;
}

// The certificates of `pem`, the text of the file at `path`. A file with a
// block that does not read is refused: every reader of the file would find
// what this reading found, so it is kept in `shared` (for the feed).
std::expected<std::shared_ptr<const trust::Bundle>, base::Error> parse_whole(const std::string& path,
                                                                             const std::string& pem,
                                                                             trust::RunRoots* shared) {
  trust::CertificateStack certificates;
  if (!certificates.valid()) return fail("out of memory");
  if (auto added = add_certificates(certificates.get(), pem); !added) return std::unexpected(added.error());
  auto bundle = std::make_shared<const trust::Bundle>(std::move(certificates), pem, trust::Reading::whole);
  if (shared != nullptr) shared->keep(path, bundle);
  return bundle;
}

// What the run has parsed already is taken from `shared`; the file is not
// read again.
std::expected<void, base::Error> add_bundle(STACK_OF(X509) * roots, const std::string& path, std::string_view what,
                                            trust::RunRoots* shared) {
  std::shared_ptr<const trust::Bundle> bundle = shared != nullptr ? shared->find(path) : nullptr;
  if (bundle == nullptr) {
    auto pem = read_setting_file(path, kMaxCaBundleFileSize);
    if (!pem) return fail(named_cause(what, pem.error().text));
    auto parsed = parse_whole(path, *pem, shared);
    if (!parsed) return fail(named_cause(what, parsed.error().text));
    bundle = std::move(*parsed);
  }
  if (!add_shared(roots, bundle->certificates())) return fail("out of memory");
  return {};
}

std::expected<void, base::Error> add_directory(STACK_OF(X509) * roots, const std::string& path, std::string_view what,
                                               trust::RunRoots* shared) {
  auto entries = read_hash_entries(path);
  if (!entries) return fail(named_cause(what, entries.error().text));
  for (const DirectoryEntry& entry : *entries) {
    // The path the feed reads the same entry by.
    const std::string file = path + "/" + entry.name;
    std::shared_ptr<const trust::Bundle> bundle = shared != nullptr ? shared->find(file) : nullptr;
    if (bundle == nullptr) {
      auto parsed = parse_whole(file, entry.content, shared);
      if (!parsed) return fail(named_cause(what, entry.name + ": " + parsed.error().text));
      bundle = std::move(*parsed);
    }
    if (!add_shared(roots, bundle->certificates())) return fail("out of memory");
  }
  return {};
}

bool is_missing(const std::string& path) { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; }

// ssl-ca and ssl-capath; else SSL_CERT_FILE and SSL_CERT_DIR, when either
// is set, in place of the system's roots (the directories of SSL_CERT_DIR,
// separated by ":", may be missing); else the system's bundle and
// directory, where they exist. (The feed client differs: there
// SSL_CERT_DIR adds to the bundle, and every file of its directories is
// read.)
std::expected<void, base::Error> load_roots(STACK_OF(X509) * roots, const TlsSettings& settings) {
  if (!settings.ca_file.empty() || !settings.ca_directory.empty()) {
    if (!settings.ca_file.empty()) {
      if (auto added = add_bundle(roots, settings.ca_file, "the CA bundle of ssl-ca", settings.shared_roots); !added)
        return added;
    }
    if (!settings.ca_directory.empty()) {
      return add_directory(roots, settings.ca_directory, "the directory of ssl-capath", settings.shared_roots);
    }
    return {};
  }
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (file == nullptr && dirs == nullptr) {
    const std::string system_file = X509_get_default_cert_file();
    const std::string system_dir = X509_get_default_cert_dir();
    if (!is_missing(system_file)) {
      if (auto added = add_bundle(roots, system_file, "the system's CA bundle", settings.shared_roots); !added)
        return added;
    }
    if (!is_missing(system_dir))
      return add_directory(roots, system_dir, "the system's CA directory", settings.shared_roots);
    return {};
  }
  if (file != nullptr) {
    if (auto added = add_bundle(roots, file, "the CA bundle of SSL_CERT_FILE", settings.shared_roots); !added)
      return added;
  }
  for (std::string_view rest = dirs != nullptr ? dirs : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || is_missing(dir)) continue;
    if (auto added = add_directory(roots, dir, "a directory of SSL_CERT_DIR", settings.shared_roots); !added)
      return added;
  }
  return {};
}

// The client certificate (with the chain that follows it in the file) and its key.
std::expected<void, base::Error> use_client_certificate(SSL_CTX* context, const TlsSettings& settings) {
  constexpr std::string_view kCert = "the client certificate of ssl-cert";
  auto pem = read_setting_file(settings.cert_file, kMaxCertificateFileSize);
  if (!pem) return fail(named_cause(kCert, pem.error().text));
  auto bio = memory_bio(*pem);
  if (!bio) return fail(bio.error());
  clear_openssl_errors();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509_AUX(bio->get(), nullptr, refuse_pass_phrase, nullptr), X509_free);
  if (!leaf) return fail(named_cause(kCert, openssl_failure_cause()));
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) return fail(named_cause(kCert, openssl_failure_cause()));
  while (X509* chain = PEM_read_bio_X509(bio->get(), nullptr, refuse_pass_phrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, chain) != 1) {
      X509_free(chain);
      return fail(named_cause(kCert, openssl_failure_cause()));
    }
  }
  if (auto ended = pem_ended_cleanly(); !ended) return fail(named_cause(kCert, ended.error().text));

  constexpr std::string_view kKey = "the key of ssl-key";
  auto key_pem = read_setting_file(settings.key_file, kMaxCertificateFileSize);
  if (!key_pem) return fail(named_cause(kKey, key_pem.error().text));
  auto key_bio = memory_bio(*key_pem);
  if (!key_bio) return fail(key_bio.error());
  bool asked = false;
  clear_openssl_errors();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio->get(), nullptr, refuse_pass_phrase, &asked), EVP_PKEY_free);
  if (!key) {
    const std::string cause = openssl_failure_cause();
    if (cause == "out of memory") return fail(cause);
    if (asked) return fail("the key in ssl-key is protected by a pass phrase, which the job cannot ask for");
    return fail("the key of ssl-key cannot be read or does not match ssl-cert");
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    const std::string cause = openssl_failure_cause();
    if (cause == "out of memory") return fail(cause);
    return fail("the key of ssl-key cannot be read or does not match ssl-cert");
  }
  return {};
}

std::expected<void, base::Error> configure(TlsContext::Engine& engine, const TlsSettings& settings) {
  SSL_CTX* context = engine.context;
  clear_openssl_errors();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return fail(openssl_failure_cause());
  }
  // The protocol's own lengths end each packet, so a TCP end without
  // close_notify is read as the end of the stream, as over plain TCP.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
  // Whole reads of what has arrived, not a record header and then its body:
  // half the system calls per reply.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_passwd_cb(context, refuse_pass_phrase);
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (settings.mode >= SslMode::verify_ca) {
    engine.roots = sk_X509_new_null();
    if (engine.roots == nullptr) return fail("out of memory");
    if (auto loaded = load_roots(engine.roots, settings); !loaded) return loaded;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_against_roots, engine.roots);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.cert_file.empty()) return use_client_certificate(context, settings);
  return {};
}

}  // namespace

TlsSettings TlsSettings::from(const ConnectionOptions& options, std::string_view host) {
  TlsSettings settings;
  settings.mode = options.ssl_mode < SslMode::required ? SslMode::required : options.ssl_mode;
  settings.host = host;
  settings.ca_file = options.ssl_ca;
  settings.ca_directory = options.ssl_capath;
  settings.cert_file = options.ssl_cert;
  settings.key_file = options.ssl_key;
  return settings;
}

TlsContext::Engine::~Engine() {
  SSL_CTX_free(context);
  sk_X509_pop_free(roots, X509_free);
}

TlsContext::TlsContext(TlsSettings settings) : settings_(std::move(settings)) {}

TlsContext::~TlsContext() = default;

std::expected<std::shared_ptr<const TlsContext::Engine>, base::Error> TlsContext::engine() {
  if (engine_) return engine_;
  auto made = std::make_shared<Engine>();
  clear_openssl_errors();
  made->context = SSL_CTX_new(TLS_client_method());
  if (made->context == nullptr) return fail(openssl_failure_cause("out of memory"));
  if (auto configured = configure(*made, settings_); !configured) return std::unexpected(configured.error());
  engine_ = std::move(made);
  return engine_;
}

}  // namespace dbupdate::store::mysql
