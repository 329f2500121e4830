// SPDX-License-Identifier: Apache-2.0
#pragma once

// The connection options that may follow "?" in the database part of the
// connection target: "name=value" items joined by "&", named as the MySQL
// command-line client names them, so that an operator can copy them from a
// provider's documentation:
//   phishdb?ssl-mode=verify-identity&ssl-ca=/etc/dbupdate/ca.pem
// Names and the values of the fixed-choice options are read without regard
// to ASCII case, and "_" counts as "-" (SSL_MODE=VERIFY_IDENTITY works).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dbupdate::store::mysql {

enum class SslMode {
  disabled,         // no TLS: the plain protocol, as without options
  preferred,        // TLS when the server offers it, else plain
  required,         // TLS or fail; the certificate is not checked
  verify_ca,        // TLS, and the server's chain must verify
  verify_identity,  // as verify_ca, and the certificate names DB_HOST
};

struct ConnectionOptions {
  SslMode ssl_mode = SslMode::disabled;
  std::string ssl_ca;      // a CA bundle; empty: SSL_CERT_FILE / SSL_CERT_DIR or the system's roots
  std::string ssl_capath;  // a directory of hashed CA certificates
  std::string ssl_cert;    // a client certificate (PEM), with ssl_key
  std::string ssl_key;
  // A PEM RSA public key to encrypt the password with, instead of asking the
  // server for one over a plain connection.
  std::string server_public_key_path;
  // Asking the server for its RSA key over a plain connection is allowed.
  bool get_server_public_key = false;
  // Bounds on each wait for the server; zero means none.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds read_timeout{300};
  std::chrono::seconds write_timeout{300};

  bool operator==(const ConnectionOptions&) const = default;
};

// The longest time limit an option may set.
inline constexpr std::chrono::seconds kMaxTimeLimit{86400};

// Reads `text`, the part after "?" (empty items are skipped). Fails with an
// "invalid DSN: ..." text that names the option for an unknown option, an
// item without "=", an option given twice, a value that is not one of the
// option's choices or not a whole number of seconds up to a day, an empty
// path, ssl-cert without ssl-key (or the reverse), and TLS files or a mode
// that contradict each other. No text ever holds a value.
std::expected<ConnectionOptions, base::Error> read_connection_options(std::string_view text);

}  // namespace dbupdate::store::mysql
