// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace dbupdate::config {

// The five connection settings, exactly as the environment holds them; an
// unset variable reads as empty text.
struct ConnectionSettings {
  std::string user;      // DB_USER
  std::string password;  // DB_PASS
  std::string host;      // DB_HOST
  std::string port;      // DB_PORT
  std::string database;  // DATABASE
};

// Looks up DB_USER, DB_PASS, DB_HOST, DB_PORT and DATABASE, in that order.
ConnectionSettings read_connection_settings();

// user ":" password "@tcp(" host ":" port ")/" database, joined as they are:
// nothing is escaped or checked here.
std::string connection_target(const ConnectionSettings& settings);

}  // namespace dbupdate::config
