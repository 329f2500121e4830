// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TLS side of the connection options: which checks a handshake makes,
// and the TLS engine with the trusted roots, the client certificate and
// its key. The roots are parsed once into a list that verification
// searches (not added one by one to an OpenSSL store, whose duplicate check
// makes loading a large bundle quadratic), and the files are read by the
// client itself (setting_file.h). A bundle the run has parsed already (for
// the feed, from the same SSL_CERT_FILE) is taken from trust::RunRoots.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/mysql/connection_options.h"
#include "trust/run_roots.h"

namespace dbupdate::store::mysql {

struct TlsSettings {
  SslMode mode = SslMode::required;  // required, verify_ca or verify_identity (preferred acts as required)
  std::string host;                  // DB_HOST without brackets: SNI and the identity check
  std::string ca_file;               // empty: SSL_CERT_FILE / SSL_CERT_DIR, else the system's roots
  std::string ca_directory;
  std::string cert_file;  // a client certificate, with key_file
  std::string key_file;
  // The run's parsed bundles: a bundle file parsed there already is taken
  // from there, and one parsed here is kept there. None: parsed here alone.
  trust::RunRoots* shared_roots = nullptr;

  static TlsSettings from(const ConnectionOptions& options, std::string_view host);
};

// What every TLS connection of one database handle shares: its settings,
// and the TLS engine configured from them, with the trusted roots, the
// client certificate and its key read from their files once, on the first
// handshake, and kept for the run. Every file is read by setting_file.h's
// rules; a key protected by a pass phrase is refused (nobody is asked for
// one). Used from one thread.
class TlsContext {
 public:
  explicit TlsContext(TlsSettings settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsSettings& settings() const { return settings_; }

  // OpenSSL's context, configured; each stream holds a share of it.
  struct Engine {
    SSL_CTX* context = nullptr;
    STACK_OF(X509) * roots = nullptr;  // verify_ca and verify_identity: the trusted roots
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();
  };
  // The engine, made on the first call. Fails with a text that names the
  // option (or variable) at fault and the cause, never a file's contents:
  // "the CA bundle of ssl-ca cannot be read: not a regular file", "out of
  // memory" ...; a failure is not kept, so a later call tries again.
  std::expected<std::shared_ptr<const Engine>, base::Error> engine();

 private:
  TlsSettings settings_;
  std::shared_ptr<const Engine> engine_;
};

}  // namespace dbupdate::store::mysql
