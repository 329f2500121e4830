// SPDX-License-Identifier: Apache-2.0
// Reading the connection target back into its parts.

#include "store/mysql/connection_target.h"

#include <gtest/gtest.h>

namespace dbupdate::store::mysql {
namespace {

// Splits whole connection targets with read_connection_target and compares the parts, or the error
// text, with tables of expected values; split_host_port is then checked alone. A row of this type
// holds a target and the parts it must yield, with the address already in its final form,
// including any port that was added.
struct Case {
  std::string target;
  std::string user, password, address, database;
};

TEST(ConnectionTarget, SplitsAtTheLastSlashTheLastAtAndTheFirstColon) {
  // In "job:p:@/()?w@tcp(db.example:3307)/phishdb" the last "/" starts the database, the last "@"
  // before it ends the login, and the first ":" ends the user, which leaves p:@/()?w as the
  // password. A missing password and an empty one read the same, and a lone "?" means no options.
  const Case cases[] = {
      {"job:pw@tcp(127.0.0.1:3306)/phishdb", "job", "pw", "127.0.0.1:3306", "phishdb"},
      {"job:p:@/()?w@tcp(db.example:3307)/phishdb", "job", "p:@/()?w", "db.example:3307", "phishdb"},
      {"ab:cd:pw@tcp(h:1)/d", "ab", "cd:pw", "h:1", "d"},
      {"job:@tcp(h:1)/d", "job", "", "h:1", "d"},
      {"job@tcp(h:1)/d", "job", "", "h:1", "d"},
      {":@tcp(:)/", "", "", ":", ""},
      {"job:pw@tcp([::1]:3306)/d", "job", "pw", "[::1]:3306", "d"},
      // An IPv6 literal without brackets cannot be split: the default port is added.
      {"job:pw@tcp(::1)/d", "job", "pw", "[::1]:3306", "d"},
      {"job:pw@tcp(db)/d", "job", "pw", "db:3306", "d"},
      {"job:pw@tcp(h:1)/d?", "job", "pw", "h:1", "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto params = read_connection_target(c.target);
    ASSERT_TRUE(params) << params.error().text;
    EXPECT_EQ(params->user, c.user);
    EXPECT_EQ(params->password, c.password);
    EXPECT_EQ(params->network, "tcp");
    EXPECT_EQ(params->address.text, c.address);
    EXPECT_EQ(params->database, c.database);
  }
}

TEST(ConnectionTarget, RefusalsNameTheProblemButNeverThePassword) {
  // A missing ")" and text after it get different messages: "h:1/db" is not terminated, while
  // "h:1)x/db" gets the escape hint. In the last row the empty piece before "&" is skipped and the
  // first unsupported option, readTimeout, is the one reported.
  const std::pair<std::string, std::string> cases[] = {
      {"job:SECRET@tcp(h:1)/a/b", "invalid DSN: did you forget to escape a param value?"},
      {"job:SECRET@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"job:SECRET@tcp(h:1)x/db", "invalid DSN: did you forget to escape a param value?"},
      {"job:SECRET@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"job:SECRET@unix(/s)/db", "invalid DSN: network 'unix' is not supported (only tcp)"},
      {"job:SECRET@tcp(h:1)/db?tls=true", "invalid DSN: connection option 'tls' is not supported"},
      {"job:SECRET@tcp(h:1)/db?&readTimeout=1s&tls=1", "invalid DSN: connection option 'readTimeout' is not supported"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    auto params = read_connection_target(target);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().text, error);
    EXPECT_EQ(params.error().text.find("SECRET"), std::string::npos);
  }
}

TEST(ConnectionTarget, HostAndPort) {
  EXPECT_EQ(split_host_port("[::1]:5")->host, "::1");
  EXPECT_EQ(split_host_port("[::1]:5")->port, "5");
  // An empty port after the colon is accepted, unlike a missing colon, which is refused below.
  EXPECT_EQ(split_host_port("h:")->port, "");
  // Without brackets the colons of an IPv6 address cannot be told from the port separator, so this
  // is refused although it ends in ":5".
  EXPECT_FALSE(split_host_port("::1:5"));
  EXPECT_FALSE(split_host_port("h"));
  EXPECT_FALSE(split_host_port("[::1"));
}

}  // namespace
}  // namespace dbupdate::store::mysql
