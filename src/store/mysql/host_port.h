// SPDX-License-Identifier: Apache-2.0
#pragma once

// Network addresses as the socket side reads them: "host:port" or
// "[v6 host]:port".

#include <expected>
#include <string>
#include <string_view>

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

}  // namespace dbupdate::store::mysql
