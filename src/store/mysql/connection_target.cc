#include "store/mysql/connection_target.h"

namespace dbupdate::store::mysql {

namespace {

std::unexpected<Error> refuse(std::string_view text) { return std::unexpected(Error{std::string(text)}); }

// Connection options after "?": name=value items joined by "&". None is
// honoured; the first one present is named in the refusal.
std::expected<void, Error> check_options(std::string_view options) {
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    std::string_view item = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view{} : options.substr(amp + 1);
    if (item.empty()) continue;
    const std::string_view name = item.substr(0, item.find('='));
    return std::unexpected(Error{"invalid DSN: connection option '" + std::string(name) +
                                 "' is not supported (this client accepts no options after '?' in DATABASE)"});
  }
  return {};
}

std::string ensure_port(std::string_view address) {
  if (split_host_port(address)) return std::string(address);
  // Only an address without a port gets the default one.
  if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:3306";
  return std::string(address) + ":3306";
}

}  // namespace

std::expected<HostPort, Error> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return refuse("missing port in address");
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return refuse("too many colons in address");
    return HostPort{std::string(address.substr(1, close - 1)), std::string(port)};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return refuse("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return refuse("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return refuse("unexpected bracket in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::expected<ConnectionParams, Error> read_connection_target(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return refuse("invalid DSN: missing the slash separating the database name");

  ConnectionParams params;
  const std::string_view address_part = target.substr(0, slash);
  const std::string_view database_part = target.substr(slash + 1);

  // [user[:password]@][network[(address)]]
  const std::size_t at = address_part.rfind('@');
  std::size_t network_start = 0;
  if (at != std::string_view::npos) {
    const std::string_view credentials = address_part.substr(0, at);
    const std::size_t colon = credentials.find(':');
    params.user = credentials.substr(0, colon);
    if (colon != std::string_view::npos) params.password = credentials.substr(colon + 1);
    network_start = at + 1;
  }
  const std::string_view network_and_address = address_part.substr(network_start);
  const std::size_t open = network_and_address.find('(');
  if (open != std::string_view::npos) {
    if (network_and_address.back() != ')') {
      if (network_and_address.substr(open + 1).find(')') != std::string_view::npos) {
        return refuse(kUnescapedParamError);
      }
      return refuse(kUnterminatedAddressError);
    }
    params.address = network_and_address.substr(open + 1, network_and_address.size() - open - 2);
    params.network = network_and_address.substr(0, open);
  } else {
    params.network = network_and_address;
  }
  if (params.network.empty()) params.network = "tcp";
  if (params.network != "tcp") {
    return std::unexpected(Error{"invalid DSN: network '" + params.network + "' is not supported (only tcp)"});
  }
  if (!params.address.empty()) params.address = ensure_port(params.address);

  // database[?options]
  const std::size_t question = database_part.find('?');
  params.database = database_part.substr(0, question);
  if (question != std::string_view::npos) {
    if (auto checked = check_options(database_part.substr(question + 1)); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return params;
}

}  // namespace dbupdate::store::mysql
