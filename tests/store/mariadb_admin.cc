// SPDX-License-Identifier: Apache-2.0
#include "mariadb_admin.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dbupdate::store::testing {

namespace {

std::atomic<int> counter{0};

// The table as deployed: deploy/schema.sql, whose path the build passes in.
std::string phish_schema() {
  std::ifstream in(DBUPDATE_SCHEMA_SQL);
  if (!in) throw std::runtime_error("cannot read " DBUPDATE_SCHEMA_SQL);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Finds the first `"name":` in the text, at whatever depth it stands, and cuts out the value
// behind it. For {"port": 3307} and the name port it skips the space and returns 3307. An absent
// field gives an empty string. String values must hold no escaped quote, since the value ends at
// the next quote character.
std::string json_field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  while (at < json.size() && json[at] == ' ') ++at;
  if (at < json.size() && json[at] == '"') {
    const std::size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  const std::size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// An unset variable and an unreadable file both give nullopt rather than an exception, so that
// tests can skip when no fixture is running.
std::optional<std::string> fixture_info(const std::string& server) {
  const char* dir = std::getenv("DBUPDATE_TEST_SERVERS_DIR");
  if (dir == nullptr) return std::nullopt;
  std::ifstream in(std::string(dir) + "/" + server + "/info.json");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<MariadbInfo> mariadb_info() {
  // A test binary for another fixture server names its directory.
  const char* server = std::getenv("DBUPDATE_TEST_MARIADB");
  const auto found = fixture_info(server != nullptr ? server : "mariadb");
  if (!found) return std::nullopt;
  const std::string& json = *found;
  // atoi stops at the first character that is not a digit, so whitespace left behind the number by
  // json_field does no harm; a missing port becomes 0.
  return MariadbInfo{json_field(json, "host"), std::atoi(json_field(json, "port").c_str()), json_field(json, "socket")};
}

// The SQL travels through a temporary file on the client's standard input, so the shell never
// parses it and quotes or dollar signs in it need no shell escaping. Only the socket path, the
// database name and the file name stand on the command line, in single quotes, and must not
// contain one themselves.
std::vector<std::string> admin_sql(const std::string& sql, const std::string& database) {
  const auto info = mariadb_info();
  if (!info) throw std::runtime_error("no MariaDB test server");
  // mkstemp overwrites the six X in place, so this has to be a writable array and not a pointer to
  // a literal.
  char path[] = "/tmp/store-sql-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  if (::write(fd, sql.data(), sql.size()) != static_cast<ssize_t>(sql.size())) throw std::runtime_error("write");
  ::close(fd);
  // --no-defaults must come first for the client to honour it; it keeps the machine's option files
  // from changing the result. Batch, raw and no column names leave bare tab-separated rows.
  std::string command = "/usr/bin/mariadb --no-defaults --socket='" + info->socket +
                        "' -uroot --batch --raw --skip-column-names --binary-mode --default-character-set=utf8mb4";
  if (!database.empty()) command += " --database='" + database + "'";
  // Standard error joins the output so that the exception below can carry the server's message.
  command += " < '" + std::string(path) + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The pipe is read to its end before this call, which waits for the client; closing earlier
  // could cut the client off while it still writes.
  const int status = ::pclose(pipe);
  ::unlink(path);
  if (status != 0) throw std::runtime_error("mariadb failed: " + output);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at newlines without adding an empty last line: "a\nb\n" gives a and b. Empty lines in
  // between are kept, and a last line without a newline is taken whole.
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Makes a SQL string literal with backslash escapes, so it's becomes 'it\'s'. This relies on the
// server's SQL mode leaving backslash escapes on.
std::string quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::vector<std::string> session_ids(const std::string& user) {
  return admin_sql("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = " + quote(user) + ";");
}

// Asks before it sleeps, so it returns at once when no session is left. It polls at most 500
// times, 20 ms apart, and after those roughly ten seconds returns even if a session remains.
void wait_until_sessions_end(const std::string& user) {
  for (int i = 0; i < 500 && !session_ids(user).empty(); ++i) ::usleep(20000);
}

// Upper-case digits match the output of the server's HEX(), so the two can be compared as text.
// The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::unique_ptr<TestDatabase> create_test_database(const std::string& password, bool unique_domain,
                                                   const std::string& user) {
  const auto info = mariadb_info();
  if (!info) throw std::runtime_error("no MariaDB test server");
  const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // The owner exists, with name and user filled in, before the first statement runs; if a later
  // step throws, its destructor still drops whatever was created.
  auto owned = std::make_unique<TestDatabase>();
  TestDatabase& db = *owned;
  db.name = "store_" + suffix;
  db.user = user.empty() ? "su_" + suffix : user;
  db.password = password;
  // A user name given by the caller may be left over from an earlier test, hence the DROP USER
  // before CREATE USER. The database name needs no quoting, as it holds only letters, digits and
  // underscores.
  admin_sql("CREATE DATABASE " + db.name +
            " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n"
            "DROP USER IF EXISTS " +
            quote(db.user) +
            "@'%';\n"
            "CREATE USER " +
            quote(db.user) + "@'%' IDENTIFIED BY " + quote(password) +
            ";\n"
            "GRANT ALL ON " +
            db.name + ".* TO " + quote(db.user) + "@'%';\n");
  // A second client run, because the schema needs the new database selected. Renaming the unique
  // key matters to tests that compare the duplicate-entry error, which names the key.
  admin_sql(phish_schema() +
                (unique_domain ? "\nALTER TABLE phish DROP KEY phish_domain, ADD UNIQUE KEY Domain (Domain);\n" : ""),
            db.name);
  // The password goes in unescaped, separators included; reading it back correctly is the job of
  // the code under test.
  db.target = db.user + ":" + password + "@tcp(" + info->host + ":" + std::to_string(info->port) + ")/" + db.name;
  return owned;
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would end the test binary, so a failed cleanup is dropped
  // silently.
  try {
    admin_sql("DROP DATABASE IF EXISTS " + name + "; DROP USER IF EXISTS " + quote(user) + "@'%';");
  } catch (...) {
  }
}

// Hex keeps tabs and newlines inside a value from breaking the row and line split of the raw
// output. IFNULL tells NULL apart from an empty string, whose HEX is empty.
std::vector<std::string> phish_rows_hex(const std::string& database) {
  return admin_sql(
      "SELECT id, IFNULL(HEX(Domain),'NULL'), IFNULL(HEX(Reporter),'NULL'), IFNULL(HEX(Evidence),'NULL') "
      "FROM phish ORDER BY id;",
      database);
}

}  // namespace dbupdate::store::testing
