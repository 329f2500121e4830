// SPDX-License-Identifier: Apache-2.0
#pragma once

// The private MariaDB server of the `mariadb` CTest fixture, as the store's
// tests see it: its address from $DBUPDATE_TEST_SERVERS_DIR/mariadb/info.json,
// statements run as the admin through Debian's `mariadb` client, and a fresh
// database with a `phish` table and its own user for each test.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbupdate::store::testing {

struct MariadbInfo {
  std::string host;
  int port = 0;
  std::string socket;
};

// The info.json text of the fixture server in the directory `server`
// ("mariadb", "mariadb-tls"); nothing when it is missing.
std::optional<std::string> fixture_info(const std::string& server);
// The field `name` of that text (a string or a number) as text.
std::string json_field(const std::string& json, const std::string& name);

// The server of $DBUPDATE_TEST_MARIADB (a fixture directory; default
// "mariadb"); nothing when the fixture's info file is missing.
std::optional<MariadbInfo> mariadb_info();

// Runs `sql` as the admin and returns the output lines of the last result
// (--batch --raw --skip-column-names); throws on failure.
std::vector<std::string> admin_sql(const std::string& sql, const std::string& database = "");

std::string quote(const std::string& value);

struct TestDatabase {
  std::string name;
  std::string user;
  std::string password;
  std::string target;  // user ":" password "@tcp(" host ":" port ")/" name
  TestDatabase() = default;
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();  // drops the database and the user
};

// A new database (utf8mb4) with the `phish` table of deploy/schema.sql, its
// Domain index made a UNIQUE key named `Domain` when `unique_domain`, and a
// user `user` (generated when empty) holding every right on it.
std::unique_ptr<TestDatabase> create_test_database(const std::string& password, bool unique_domain = false,
                                                   const std::string& user = "");

// `phish` in id order: id, then HEX of Domain, Reporter, Evidence ("NULL" for NULL).
std::vector<std::string> phish_rows_hex(const std::string& database);

std::string hex(const std::string& bytes);

// The ids of the server's sessions of `user`.
std::vector<std::string> session_ids(const std::string& user);
// Returns once the server lists no session of `user`: it has dropped every
// connection of the user, and the client's side has seen the end.
void wait_until_sessions_end(const std::string& user);

}  // namespace dbupdate::store::testing
