// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/host_port.h"

namespace dbupdate::store::mysql {

namespace {

// Cuts an address into host and port text. A leading '[' selects the bracketed form, anything else
// the plain one. Neither part is checked for being empty, nor the port for being a number.
std::unexpected<base::Error> refuse(std::string_view text) { return std::unexpected(base::Error{std::string(text)}); }

}  // namespace

std::expected<HostPort, base::Error> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return refuse("missing port in address");
    // For "[::1]:3306" `close` is 4: the port starts at 6 and the host is the 3 characters from 1.
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return refuse("too many colons in address");
    return HostPort{std::string(address.substr(1, close - 1)), std::string(port)};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return refuse("missing port in address");
  std::string_view host = address.substr(0, colon);
  // A bare "::1" is refused here: its last colon leaves ":" as the host.
  if (host.find(':') != std::string_view::npos) return refuse("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return refuse("unexpected bracket in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace dbupdate::store::mysql
