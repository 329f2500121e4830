// SPDX-License-Identifier: Apache-2.0
// The connection options after "?" in DATABASE: what each one sets, and the
// refusals, which name the option and never show its value.

#include "store/mysql/connection_options.h"

#include <gtest/gtest.h>

#include "store/mysql/connection_target.h"

namespace dbupdate::store::mysql {
namespace {

using std::chrono::seconds;

// Feeds option text straight to read_connection_options, then whole targets to
// read_connection_target, and compares the parsed result or the exact error text. Accepted texts
// are checked against a ConnectionOptions built here: it starts from the defaults and the passed
// lambda changes only the fields the text should set. Each table row runs under SCOPED_TRACE, so a
// failure shows which text caused it.
ConnectionOptions with(auto change) {
  ConnectionOptions options;
  change(options);
  return options;
}

TEST(ConnectionOptions, EachOptionSetsItsFieldWhateverTheSpelling) {
  // Empty pieces between "&" are skipped, so "&&" parses like the empty text and leaves the
  // defaults. Names match in either case and with "_" or "-", and so do the ssl-mode words:
  // "SSL_MODE=Verify-Ca" selects verify_ca.
  const std::pair<std::string, ConnectionOptions> cases[] = {
      {"", ConnectionOptions{}},
      {"&&", ConnectionOptions{}},
      {"ssl-mode=VERIFY_IDENTITY&ssl-ca=/etc/dbupdate/ca.pem", with([](auto& o) {
         o.ssl_mode = SslMode::verify_identity;
         o.ssl_ca = "/etc/dbupdate/ca.pem";
       })},
      {"SSL_MODE=Verify-Ca&Ssl_CaPath=/etc/ssl/Certs", with([](auto& o) {
         o.ssl_mode = SslMode::verify_ca;
         o.ssl_capath = "/etc/ssl/Certs";  // paths keep their case
       })},
      {"ssl-mode=preferred&ssl-cert=/c.pem&ssl-key=/k=1.pem&", with([](auto& o) {
         o.ssl_mode = SslMode::preferred;
         o.ssl_cert = "/c.pem";
         // The first "=" ends the name, so "ssl-key=/k=1.pem" keeps its second "=" in the value.
         // The trailing "&" adds no option.
         o.ssl_key = "/k=1.pem";
       })},
      {"ssl-mode=required", with([](auto& o) { o.ssl_mode = SslMode::required; })},
      {"ssl-mode=disabled", ConnectionOptions{}},
      {"server-public-key-path=/etc/key.pem&get-server-public-key=TRUE", with([](auto& o) {
         o.server_public_key_path = "/etc/key.pem";
         o.get_server_public_key = true;
       })},
      {"get_server_public_key=1", with([](auto& o) { o.get_server_public_key = true; })},
      {"get-server-public-key=false", ConnectionOptions{}},
      {"connect-timeout=0&read-timeout=5&WRITE_TIMEOUT=86400", with([](auto& o) {
         // 0 and 86400 are the two ends of the accepted range; 0 has to replace the default of 30
         // rather than count as unset.
         o.connect_timeout = seconds(0);
         o.read_timeout = seconds(5);
         o.write_timeout = seconds(86400);
       })},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto options = read_connection_options(text);
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_TRUE(*options == expected);
  }
  // The rows above compare with ConnectionOptions{} itself and would pass whatever its defaults
  // were, so the numbers are pinned here.
  EXPECT_EQ(ConnectionOptions{}.connect_timeout, seconds(30));
  EXPECT_EQ(ConnectionOptions{}.read_timeout, seconds(300));
  EXPECT_EQ(ConnectionOptions{}.write_timeout, seconds(300));
}

TEST(ConnectionOptions, RefusalsNameTheOptionAndNeverTheValue) {
  const std::string seconds_rule = "must be a whole number of seconds from 0 (none) to 86400";
  // The second column leaves out the common prefix, which the loop adds. A repeat is refused even
  // when spelled differently, as with ssl-mode and SSL_MODE. Timeouts take bare digits only: a
  // sign, a space, a unit or an empty value fails, and the twenty-digit number, too large for 64
  // bits, gets the same range message. In the last row the escape byte must come back as the
  // visible characters \x1b.
  const std::pair<std::string, std::string> cases[] = {
      {"password=SECRET", "'password' is not supported"},
      {"tls=SECRET", "'tls' is not supported"},
      {"ssl-mode=SECRET", "'ssl-mode' must be one of disabled, preferred, required, verify-ca, verify-identity"},
      {"ssl-mode=verify identity",
       "'ssl-mode' must be one of disabled, preferred, required, verify-ca, verify-identity"},
      {"ssl-mode", "'ssl-mode' needs a value (name=value)"},
      {"ssl-mode=required&SSL_MODE=disabled", "'ssl-mode' is given twice"},
      {"read-timeout=1s", "'read-timeout' " + seconds_rule},
      {"read-timeout=-1", "'read-timeout' " + seconds_rule},
      {"connect-timeout=+5", "'connect-timeout' " + seconds_rule},
      {"write-timeout=86401", "'write-timeout' " + seconds_rule},
      {"write-timeout=99999999999999999999", "'write-timeout' " + seconds_rule},
      {"read-timeout= 5", "'read-timeout' " + seconds_rule},
      {"read-timeout=", "'read-timeout' " + seconds_rule},
      {"get-server-public-key=SECRET", "'get-server-public-key' must be true or false"},
      {"ssl-mode=verify-ca&ssl-ca=", "'ssl-ca' must name a file"},
      {"ssl-mode=required&ssl-cert=/SECRET", "'ssl-cert' needs ssl-cert and ssl-key together"},
      {"ssl-mode=required&ssl-key=/SECRET", "'ssl-key' needs ssl-cert and ssl-key together"},
      // A CA that would not be checked, or TLS files without TLS, are
      // refused rather than silently ignored.
      {"ssl-mode=required&ssl-ca=/SECRET", "'ssl-ca' is used only with ssl-mode=verify-ca or verify-identity"},
      {"ssl-capath=/SECRET", "'ssl-capath' is used only with ssl-mode=verify-ca or verify-identity"},
      {"ssl-cert=/SECRET&ssl-key=/k", "'ssl-cert' is used only with an ssl-mode that uses TLS (preferred or stricter)"},
      {"a\x1b[2Jb=1", "'a\\x1b[2Jb' is not supported"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto options = read_connection_options(text);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text, "invalid DSN: connection option " + error);
    // Only rows that contain the word SECRET put this check to work; for the others it holds
    // trivially.
    EXPECT_EQ(options.error().text.find("SECRET"), std::string::npos);
  }
}

TEST(ConnectionOptions, PathsWithSlashesLeaveTheDatabaseNameIntact) {
  // Neither the last "/" nor the first "?" of the whole text is a usable split point here. In the
  // second row the last "/" lies inside /a/b.pem and the first "?" inside the password p)/x?y, yet
  // the database must still be phishdb.
  const struct {
    std::string target, password, database, ca;
  } cases[] = {
      {"job:pw@tcp(db.example:3306)/phishdb?ssl-mode=verify-identity&ssl-ca=/etc/dbupdate/ca.pem", "pw", "phishdb",
       "/etc/dbupdate/ca.pem"},
      // A password may hold ")/" and "?" too.
      {"job:p)/x?y@tcp(h:1)/phishdb?ssl-ca=/a/b.pem&ssl-mode=verify-ca", "p)/x?y", "phishdb", "/a/b.pem"},
      {"job:p)/x?y@tcp(h:1)/phishdb?ssl-mode=verify-ca&ssl-ca=ca.pem", "p)/x?y", "phishdb", "ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto params = read_connection_target(c.target);
    ASSERT_TRUE(params) << params.error().text;
    EXPECT_EQ(params->password, c.password);
    EXPECT_EQ(params->database, c.database);
    EXPECT_EQ(params->options.ssl_ca, c.ca);
  }
  // A "/" in the database name itself is still refused, options or not.
  for (const std::string target :
       {"job:SECRET@tcp(h:1)/a/b", "job:SECRET@tcp(h:1)/a/b?ssl-mode=required", "job:S)/x?@tcp(h:1)/a/b"}) {
    // The third target has ")/" and "?" in its password and no options at all, so that "?" must
    // not be taken for their start and hide the "/" in a/b.
    SCOPED_TRACE(target);
    auto params = read_connection_target(target);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().text, kUnescapedParamError);
  }
  // The slashes in the ssl-ca path must not trigger the unescaped-value error; parsing has to get
  // as far as tls and name it.
  auto refused = read_connection_target("job:SECRET@tcp(h:1)/db?ssl-mode=verify-ca&ssl-ca=/a/b&tls=1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid DSN: connection option 'tls' is not supported");
}

}  // namespace
}  // namespace dbupdate::store::mysql
