// SPDX-License-Identifier: Apache-2.0
#pragma once

// Network addresses as the socket side reads them: "host:port" or
// "[v6 host]:port".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dbupdate::store::mysql {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits `address` at its port colon. Fails with "missing port in address",
// "missing ']' in address", "too many colons in address" or "unexpected
// bracket in address".
std::expected<HostPort, base::Error> split_host_port(std::string_view address);

// A server's address as written, split once, when it is made: the dial
// and the TLS name check read the parts from here.
struct ServerAddress {
  ServerAddress(std::string written = {})  // NOLINT: a text is an address
      : text(std::move(written)), split(split_host_port(text)) {}
  ServerAddress(const char* written) : ServerAddress(std::string(written)) {}  // NOLINT

  std::string text;
  std::expected<HostPort, base::Error> split;  // or why `text` cannot be split
};

}  // namespace dbupdate::store::mysql
