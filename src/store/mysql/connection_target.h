// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reads the connection target "user:password@tcp(host:port)/database" back
// into connection parameters. The target is built by plain concatenation,
// so the reader splits where the builder's separators must be: the last "/",
// then the last "@" before it, then the first ":" of the credentials, so a
// password may hold any character. Connection options after "?" in the
// database part are read by connection_options.h; a "/" in them (a path)
// leaves the split before the database name.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/mysql/connection_options.h"
#include "store/mysql/host_port.h"

namespace dbupdate::trust {
class RunRoots;
}

namespace dbupdate::store::mysql {

inline constexpr std::string_view kUnescapedParamError = "invalid DSN: did you forget to escape a param value?";
inline constexpr std::string_view kUnterminatedAddressError =
    "invalid DSN: network address not terminated (missing closing brace)";

struct ConnectionParams {
  std::string user;
  std::string password;
  std::string network;  // always "tcp"
  ServerAddress address;  // host:port as written; [host]:port for IPv6
  std::string database;  // empty: log in without selecting one
  ConnectionOptions options = {};
  // The run's parsed trusted roots, shared with the feed client; none: the
  // bundles are parsed for this handle alone. Must outlive the handle.
  trust::RunRoots* shared_roots = nullptr;
};

// The parameters of `target`. Fails with one of the two texts above when the
// address is not closed by ")" directly before the last "/", with "invalid
// DSN: missing the slash separating the database name" without a "/", when
// the network is not "tcp", and with the options reader's texts for the
// options after "?". The error texts never hold the password.
std::expected<ConnectionParams, base::Error> read_connection_target(std::string_view target);

}  // namespace dbupdate::store::mysql
