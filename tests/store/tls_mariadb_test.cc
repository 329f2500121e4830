// SPDX-License-Identifier: Apache-2.0
// The store against the private MariaDB of the `mariadb_tls` fixture, which
// accepts TLS only (require_secure_transport=ON): which ssl-modes log in, how
// the certificate checks fail closed, a REQUIRE X509 account, and an idle TLS
// connection that the server closed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "mariadb_admin.h"
#include "store/domain_store.h"
#include "store/mysql/connection_target.h"
#include "store/sql/database.h"
#include "tls_peer.h"

namespace dbupdate::store {
namespace {

using testing::admin_sql;
using testing::quote;

class TlsMariadb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The admin helpers work on this fixture's server.
    ::setenv("DBUPDATE_TEST_MARIADB", "mariadb-tls", 1);
    auto found = testing::tls_fixture_files();
    if (!found || !testing::mariadb_info()) GTEST_SKIP() << "no TLS MariaDB fixture (run through ctest)";
    files = *found;
  }

  std::int64_t status(const std::string& name) {
    const auto rows = admin_sql(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = " + quote(name) + ";");
    return rows.empty() ? -1 : std::stoll(rows[0]);
  }

  // A run's first steps: the connection check and the reset.
  std::string check_and_reset(const std::string& target) {
    auto store = DomainStore::open(target);
    if (!store) return store.error().text;
    if (auto checked = (*store)->check_connection(); !checked) return checked.error().text;
    if (auto deleted = (*store)->delete_all_rows(); !deleted) return deleted.error().text;
    (*store)->close();
    return "ok";
  }

  testing::TlsFixtureFiles files;
};

std::string with_host(std::string target, const std::string& from, const std::string& to) {
  return target.replace(target.find("@tcp(" + from), 5 + from.size(), "@tcp(" + to);
}

TEST_F(TlsMariadb, EachModeThatShouldLogInDoesAndPlainIsRefusedByTheServer) {
  auto db = testing::create_test_database("pw");
  admin_sql("ALTER USER " + quote(db->user) + "@'%' REQUIRE SSL;");
  const std::string ca = "&ssl-ca=" + files.ca;
  const struct {
    std::string options;
    std::string outcome;  // "ok", or the start of the failure
  } cases[] = {
      {"", "Error 1045 (28000): Access denied for user"},
      {"?ssl-mode=disabled", "Error 1045 (28000): Access denied for user"},
      {"?ssl-mode=preferred", "ok"},
      {"?ssl-mode=required", "ok"},
      {"?SSL_MODE=VERIFY_CA" + ca, "ok"},
      {"?ssl-mode=verify-identity" + ca, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string outcome = check_and_reset(db->target + c.options);
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

TEST_F(TlsMariadb, CertificateChecksFailClosedBeforeTheServerSeesAHandshakeResponse) {
  auto db = testing::create_test_database("pw");
  const std::string port = std::to_string(testing::mariadb_info()->port);
  // The server sends its CA along: that root is the one not trusted.
  const std::string untrusted =
      ": the server's certificate is refused: self-signed certificate in certificate chain "
      "(check ssl-ca)";
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {db->target + "?ssl-mode=verify-ca&ssl-ca=" + files.wrong_ca,
       "TLS: handshake with 127.0.0.1:" + port + untrusted},
      {db->target + "?ssl-mode=verify-identity&ssl-ca=" + files.wrong_ca,
       "TLS: handshake with 127.0.0.1:" + port + untrusted},
      // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
      {with_host(db->target, "127.0.0.1", files.other_host) + "?ssl-mode=verify-identity&ssl-ca=" + files.ca,
       "TLS: handshake with 127.0.0.2:" + port +
           ": the server's certificate is refused: IP address mismatch (it does not name DB_HOST 127.0.0.2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::int64_t preauth = status("Aborted_connects_preauth");
    const std::int64_t denied = status("Access_denied_errors");
    EXPECT_EQ(check_and_reset(c.target), c.error);
    // Aborted before authentication, and no login was judged: the
    // password's scramble never reached the server. (The server counts the
    // abort when its thread for the connection ends, a moment later.)
    for (int i = 0; i < 250 && status("Aborted_connects_preauth") == preauth; ++i) ::usleep(20000);
    EXPECT_EQ(status("Aborted_connects_preauth"), preauth + 1);
    EXPECT_EQ(status("Access_denied_errors"), denied);
  }
  // The same certificate checked by name passes.
  EXPECT_EQ(
      check_and_reset(with_host(db->target, "127.0.0.1", "localhost") + "?ssl-mode=verify-identity&ssl-ca=" + files.ca),
      "ok");
}

TEST_F(TlsMariadb, AnX509AccountLogsInWithItsClientCertificate) {
  auto db = testing::create_test_database("pw");
  admin_sql("ALTER USER " + quote(db->user) + "@'%' REQUIRE X509;");
  const std::string tls = "?ssl-mode=verify-identity&ssl-ca=" + files.ca;
  EXPECT_TRUE(check_and_reset(db->target + tls).starts_with("Error 1045 (28000): Access denied for user"));
  EXPECT_EQ(check_and_reset(db->target + tls + "&ssl-cert=" + files.client_cert + "&ssl-key=" + files.client_key),
            "ok");
}

TEST_F(TlsMariadb, AnIdleTlsConnectionClosedByTheServerIsDetectedLoggedAndReplaced) {
  auto db = testing::create_test_database("pw");
  auto params = mysql::read_connection_target(db->target + "?ssl-mode=verify-identity&ssl-ca=" + files.ca);
  ASSERT_TRUE(params) << params.error().text;
  sql::Database database(*params);
  ASSERT_TRUE(database.ping());
  const auto ids = testing::session_ids(db->user);
  ASSERT_EQ(ids.size(), 1u);
  admin_sql("KILL CONNECTION " + ids[0] + ";");
  testing::wait_until_sessions_end(db->user);
  ::testing::internal::CaptureStderr();
  auto inserted = database.execute("INSERT INTO phish (Domain) VALUES (?)", "after-kill.example");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_EQ(*inserted, 1u);
  EXPECT_NE(log.find("closing bad idle connection: "), std::string::npos) << log;
  EXPECT_EQ(admin_sql("SELECT Domain FROM phish;", db->name), std::vector<std::string>{"after-kill.example"});
}

}  // namespace
}  // namespace dbupdate::store
