// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/connection_target.h"

namespace dbupdate::store::mysql {

using base::Error;

namespace {

std::unexpected<Error> refuse(std::string_view text) { return std::unexpected(Error{std::string(text)}); }

// The address with its port. Only an address without a port gets the
// default one.
ServerAddress with_port(std::string address) {
  ServerAddress written(address);
  if (written.split) return written;
  if (address.find(':') != std::string::npos) return ServerAddress("[" + address + "]:3306");
  return ServerAddress(address + ":3306");
}

// user[:password]@tcp(address), the part before the database's "/".
std::expected<ConnectionParams, Error> read_address_part(std::string_view address_part) {
  ConnectionParams params;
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
    params.address = with_port(
        std::string(network_and_address.substr(open + 1, network_and_address.size() - open - 2)));
    params.network = network_and_address.substr(0, open);
  } else {
    params.network = network_and_address;
  }
  if (params.network.empty()) params.network = "tcp";
  if (params.network != "tcp") {
    return std::unexpected(Error{"invalid DSN: network '" + params.network + "' is not supported (only tcp)"});
  }
  return params;
}

// The "/" before a database part "name?options" whose options hold a "/"
// (a path such as ssl-ca=/etc/dbupdate/ca.pem): the last ")/" followed by a
// name without "/" and then "?".
std::size_t slash_before_options(std::string_view target) {
  for (std::size_t slash = target.rfind(")/"); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : target.rfind(")/", slash - 1)) {
    const std::string_view rest = target.substr(slash + 2);
    const std::size_t stop = rest.find_first_of("/?");
    if (stop != std::string_view::npos && rest[stop] == '?') return slash + 1;
  }
  return std::string_view::npos;
}

std::expected<ConnectionParams, Error> read_split_at(std::string_view target, std::size_t slash) {
  auto params = read_address_part(target.substr(0, slash));
  if (!params) return params;
  // database[?options]
  const std::string_view database_part = target.substr(slash + 1);
  const std::size_t question = database_part.find('?');
  params->database = database_part.substr(0, question);
  if (question != std::string_view::npos) {
    auto options = read_connection_options(database_part.substr(question + 1));
    if (!options) return std::unexpected(std::move(options.error()));
    params->options = std::move(*options);
  }
  return params;
}

}  // namespace

std::expected<ConnectionParams, Error> read_connection_target(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return refuse("invalid DSN: missing the slash separating the database name");
  auto params = read_split_at(target, slash);
  if (params) return params;
  // The last "/" may have fallen inside the options. The earlier split is
  // taken only when its address part reads cleanly; otherwise the first
  // refusal stands, since a password may hold ")/" and "?" as well.
  const std::size_t earlier = slash_before_options(target);
  if (earlier == std::string_view::npos || !read_address_part(target.substr(0, earlier))) return params;
  return read_split_at(target, earlier);
}

}  // namespace dbupdate::store::mysql
