// SPDX-License-Identifier: Apache-2.0
#include "config/settings.h"

#include <cstdlib>

namespace dbupdate::config {

namespace {

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ConnectionSettings read_connection_settings() {
  ConnectionSettings settings;
  settings.user = environment_text("DB_USER");
  settings.password = environment_text("DB_PASS");
  settings.host = environment_text("DB_HOST");
  settings.port = environment_text("DB_PORT");
  settings.database = environment_text("DATABASE");
  return settings;
}

std::string connection_target(const ConnectionSettings& settings) {
  return settings.user + ":" + settings.password + "@tcp(" + settings.host + ":" + settings.port + ")/" +
         settings.database;
}

}  // namespace dbupdate::config
