// SPDX-License-Identifier: Apache-2.0
// The domain store against the private MariaDB server of the `mariadb`
// fixture: login (with the server's own passwords and with its ed25519
// plugin), each statement's count, the server's errors, byte-exact
// domains, repeated runs, and idle connections the server closed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mariadb_admin.h"
#include "store/domain_store.h"
#include "store/mysql/connection_target.h"
#include "store/seed_rows.h"
#include "store/sql/database.h"

namespace dbupdate::store {
namespace {

using testing::create_test_database;
using testing::hex;
using testing::wait_until_sessions_end;

class MariadbStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::mariadb_info()) GTEST_SKIP() << "no MariaDB test server (run through ctest)";
  }
};

std::unique_ptr<DomainStore> open_store(const std::string& target) {
  auto store = DomainStore::open(target);
  EXPECT_TRUE(store) << (store ? "" : store.error().text);
  return store ? std::move(*store) : nullptr;
}

std::int64_t count_of(const StatementOutcome& outcome) {
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text);
  return outcome ? *outcome->rows_affected() : -1;
}

struct RunCounts {
  std::int64_t deleted = -1;
  std::int64_t altered = -1;
  std::int64_t seeds[2] = {-1, -1};
  std::int64_t total = 0;
};

// Steps 4 to 15 of a run, as the run sequence calls them.
RunCounts run_store(const std::string& target, const std::vector<std::string>& domains) {
  RunCounts counts;
  auto store = open_store(target);
  if (!store) return counts;
  auto checked = store->check_connection();
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text);
  counts.deleted = count_of(store->delete_all_rows());
  counts.altered = count_of(store->restart_numbering());
  auto [first, second] = store->insert_seed_rows();
  counts.seeds[0] = count_of(first);
  counts.seeds[1] = count_of(second);
  for (const std::string& domain : domains) counts.total += count_of(store->insert_domain(domain));
  store->close();
  return counts;
}

std::string seed_row_hex(int id, std::string_view statement) {
  // The three quoted literals of the seed statement.
  std::vector<std::string> values;
  std::size_t at = statement.find("VALUES (");
  while ((at = statement.find('\'', at)) != std::string_view::npos) {
    const std::size_t end = statement.find('\'', at + 1);
    values.emplace_back(statement.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return std::to_string(id) + "\t" + hex(values.at(0)) + "\t" + hex(values.at(1)) + "\t" + hex(values.at(2));
}

TEST_F(MariadbStore, PasswordWithSeparatorsLogsInAndEveryStatementReportsItsCount) {
  auto db = create_test_database("p:@/()?w@rd)/x");
  const std::vector<std::string> domains = {
      "plain.example",
      "quo'te\"d.example",
      "back\\slash\\\\.example",
      "x'); DROP TABLE phish; -- SELECT * FROM phish WHERE 1=1",
      "bücher-\xe6\x97\xa5\xe6\x9c\xac.example",
      std::string("tab\there\nnewline\0nul", 21),
      "",
  };
  const RunCounts counts = run_store(db->target, domains);
  EXPECT_EQ(counts.deleted, 0);
  EXPECT_EQ(counts.altered, 0);
  EXPECT_EQ(counts.seeds[0], 1);
  EXPECT_EQ(counts.seeds[1], 1);
  EXPECT_EQ(counts.total, static_cast<std::int64_t>(domains.size()));

  std::vector<std::string> expected = {seed_row_hex(1, kFirstSeedRow), seed_row_hex(2, kSecondSeedRow)};
  for (std::size_t i = 0; i < domains.size(); ++i) {
    expected.push_back(std::to_string(i + 3) + "\t" + hex(domains[i]) + "\tNULL\tNULL");
  }
  EXPECT_EQ(testing::phish_rows_hex(db->name), expected);
}

TEST_F(MariadbStore, SecondRunDeletesTheSeedRowsAndTheFirstRunsDomainsAndNumbersAfresh) {
  auto db = create_test_database("pw");
  const RunCounts first = run_store(db->target, {"a.example", "b.example", "c.example"});
  EXPECT_EQ(first.total, 3);
  const RunCounts second = run_store(db->target, {"d.example"});
  EXPECT_EQ(second.deleted, 2 + 3);
  const auto rows = testing::phish_rows_hex(db->name);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, 2), "1\t");
  EXPECT_EQ(rows[2], "3\t" + hex("d.example") + "\tNULL\tNULL");
}

TEST_F(MariadbStore, UserSettingWithAColonLogsInAsTheTextBeforeIt) {
  // DB_USER "<name>:cd" and DB_PASS "pw": user <name>, password "cd:pw".
  auto db = create_test_database("cd:pw");
  const auto info = *testing::mariadb_info();
  const std::string target = db->user + ":cd" + ":" + "pw" + "@tcp(" + info.host + ":" + std::to_string(info.port) +
                             ")/" + db->name;
  auto store = open_store(target);
  ASSERT_TRUE(store);
  auto checked = store->check_connection();
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text);
}

// An account IDENTIFIED VIA ed25519: the server switches to client_ed25519,
// takes the signature and runs the statements; a wrong password gets the
// server's own refusal.
TEST_F(MariadbStore, Ed25519AccountLogsInAndAWrongPasswordGetsTheServersRefusal) {
  if (testing::admin_sql("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519';") ==
      std::vector<std::string>{"0"}) {
    testing::admin_sql("INSTALL SONAME 'auth_ed25519';");
  }
  auto db = create_test_database("p:@/()?w@rd)/x");
  testing::admin_sql("ALTER USER " + testing::quote(db->user) + "@'%' IDENTIFIED VIA ed25519 USING PASSWORD(" +
                     testing::quote(db->password) + ");");
  const RunCounts counts = run_store(db->target, {"a.example", "b.example"});
  EXPECT_EQ(counts.seeds[0], 1);
  EXPECT_EQ(counts.total, 2);

  const auto info = *testing::mariadb_info();
  auto store = open_store(db->user + ":wrong@tcp(" + info.host + ":" + std::to_string(info.port) + ")/" + db->name);
  auto checked = store->check_connection();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text,
            "Error 1045 (28000): Access denied for user '" + db->user + "'@'127.0.0.1' (using password: YES)");
}

TEST_F(MariadbStore, ServerErrorsReachTheJobInTheirTextForm) {
  const auto info = *testing::mariadb_info();
  const std::string address = info.host + ":" + std::to_string(info.port);

  auto db = create_test_database("right");
  {
    auto store = open_store(db->user + ":wrong@tcp(" + address + ")/" + db->name);
    auto checked = store->check_connection();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text,
              "Error 1045 (28000): Access denied for user '" + db->user + "'@'127.0.0.1' (using password: YES)");
  }
  {
    testing::admin_sql("DROP TABLE phish;", db->name);
    auto store = open_store(db->target);
    ASSERT_TRUE(store->check_connection());
    auto deleted = store->delete_all_rows();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text, "Error 1146 (42S02): Table '" + db->name + ".phish' doesn't exist");
  }
  {
    auto store = open_store(db->user + ":right@tcp(" + address + ")/");
    ASSERT_TRUE(store->check_connection());
    auto deleted = store->delete_all_rows();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text, "Error 1046 (3D000): No database selected");
  }
  {
    auto store = open_store(db->user + ":right@tcp(" + address + ")/no_such_db_here");
    auto checked = store->check_connection();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text.rfind("Error 1044 (42000): Access denied for user '" + db->user, 0), 0u)
        << checked.error().text;
  }
  auto unique = create_test_database("pw", /*unique_domain=*/true);
  {
    auto store = open_store(unique->target);
    ASSERT_TRUE(store->check_connection());
    EXPECT_EQ(count_of(store->insert_domain("twice.example")), 1);
    auto again = store->insert_domain("twice.example");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Error 1062 (23000): Duplicate entry 'twice.example' for key 'Domain'");
    // The connection stays usable after a server error.
    EXPECT_EQ(count_of(store->insert_domain("once.example")), 1);
  }
}

TEST_F(MariadbStore, IdleConnectionClosedByTheServerIsDetectedLoggedAndReplaced) {
  auto db = create_test_database("pw");
  auto params = mysql::read_connection_target(db->target);
  ASSERT_TRUE(params);

  // By the server's idle limit: the session's wait_timeout set to 1 s.
  {
    sql::Database database(*params);
    ASSERT_TRUE(database.ping());
    ASSERT_TRUE(database.execute("SET SESSION wait_timeout = 1;"));
    wait_until_sessions_end(db->user);
    ::testing::internal::CaptureStderr();
    auto inserted = database.execute("INSERT INTO phish (Domain) VALUES (?)", "after-timeout.example");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(inserted) << inserted.error().text;
    EXPECT_EQ(*inserted, 1);
    // The cause depends on how the server hung up: "EOF", or a reset.
    EXPECT_NE(log.find("closing bad idle connection: "), std::string::npos) << log;
    EXPECT_EQ(log.rfind("[mysql] ", 0), 0u) << log;
  }
  // By an administrator's KILL.
  {
    sql::Database database(*params);
    ASSERT_TRUE(database.ping());
    const auto ids = testing::session_ids(db->user);
    ASSERT_EQ(ids.size(), 1u);
    testing::admin_sql("KILL CONNECTION " + ids[0] + ";");
    wait_until_sessions_end(db->user);
    ::testing::internal::CaptureStderr();
    auto deleted = database.execute("DELETE FROM phish;");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(deleted) << deleted.error().text;
    EXPECT_EQ(*deleted, 1);
    EXPECT_NE(log.find("closing bad idle connection: "), std::string::npos) << log;
  }
}

TEST_F(MariadbStore, ManyInsertsCloseEveryPreparedStatement) {
  auto db = create_test_database("pw");
  auto params = mysql::read_connection_target(db->target);
  sql::Database database(*params);
  for (int i = 0; i < 200; ++i) {
    auto inserted = database.execute("INSERT INTO phish (Domain) VALUES (?)", "d" + std::to_string(i));
    ASSERT_TRUE(inserted) << inserted.error().text;
  }
  // Handles still open on this connection would show in its session status.
  ASSERT_TRUE(
      database.execute("SET @open = (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                       "WHERE VARIABLE_NAME = 'COM_STMT_CLOSE');"));
  ASSERT_TRUE(database.execute("INSERT INTO phish (Domain) SELECT CONCAT('closed=', @open);"));
  database.close();
  const auto rows = testing::admin_sql("SELECT Domain FROM phish WHERE Domain LIKE 'closed=%';", db->name);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "closed=200");
}

}  // namespace
}  // namespace dbupdate::store
