// SPDX-License-Identifier: Apache-2.0
#include "config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace dbupdate::config {
namespace {

// Checks that the connection settings are taken from the environment as they are and joined into
// one target string. Nothing is trimmed, escaped or given a default on the way.
TEST(ConnectionTarget, JoinsTheFiveSettingsWithoutEscaping) {
  // The password contains the target's own delimiters and must still appear unchanged.
  EXPECT_EQ(connection_target({"user", "p:@/()?", "db.example", "3306", "phishdb"}),
            "user:p:@/()?@tcp(db.example:3306)/phishdb");
  EXPECT_EQ(connection_target({}), ":@tcp(:)/");
}

TEST(ReadConnectionSettings, UnsetReadsAsEmpty) {
  ::setenv("DB_USER", "u", 1);
  ::setenv("DB_PASS", "", 1);
  ::unsetenv("DB_HOST");
  ::setenv("DB_PORT", " 3306 ", 1);
  ::setenv("DATABASE", "d?x=1", 1);
  ConnectionSettings settings = read_connection_settings();
  EXPECT_EQ(settings.user, "u");
  EXPECT_EQ(settings.password, "");
  EXPECT_EQ(settings.host, "");
  // The spaces around the port survive.
  EXPECT_EQ(settings.port, " 3306 ");
  EXPECT_EQ(settings.database, "d?x=1");
}

}  // namespace
}  // namespace dbupdate::config
