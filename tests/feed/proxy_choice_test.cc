// SPDX-License-Identifier: Apache-2.0
#include "feed/proxy_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace dbupdate::feed {
namespace {

TEST(ProxyEnvironment, UpperCaseFirstAndTheFirstNonEmptyValueCounts) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* expected;
  } cases[] = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {"", "http://lower:2", "http://lower:2"},
      {nullptr, "http://lower:2", "http://lower:2"},
      {"http://upper:1", nullptr, "http://upper:1"},
      {nullptr, nullptr, ""},
  };
  const auto put = [](const char* name, const char* value) {
    if (value == nullptr) unsetenv(name);
    else setenv(name, value, 1);
  };
  for (const Case& c : cases) {
    for (auto [upper, lower] : {std::pair{"HTTPS_PROXY", "https_proxy"}, std::pair{"HTTP_PROXY", "http_proxy"},
                                std::pair{"NO_PROXY", "no_proxy"}}) {
      put(upper, c.upper);
      put(lower, c.lower);
    }
    const ProxyEnvironment environment = ProxyEnvironment::from_process();
    EXPECT_EQ(environment.https_proxy, c.expected);
    EXPECT_EQ(environment.http_proxy, c.expected);
    EXPECT_EQ(environment.no_proxy, c.expected);
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

TEST(ProxyAddress, SchemesDefaultsPortsAndCredentials) {
  struct Case {
    const char* value;
    const char* address;
    const char* username;  // nullptr: no credentials
    const char* password;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", nullptr, nullptr},
      {"proxy.example:3128", "http://proxy.example:3128", nullptr, nullptr},
      {"proxy.example", "http://proxy.example:80", nullptr, nullptr},
      {"https://proxy.example", "https://proxy.example:443", nullptr, nullptr},
      {"socks5://proxy.example", "socks5h://proxy.example:1080", nullptr, nullptr},
      {"HTTP://Proxy.Example:8080/ignored/path", "http://Proxy.Example:8080", nullptr, nullptr},
      {"http://[::1]:3128", "http://[::1]:3128", nullptr, nullptr},
      {"http://al%69ce:s%3Acret@proxy.example:3128", "http://proxy.example:3128", "alice", "s:cret"},
      {"bob:pw@proxy.example:1", "http://proxy.example:1", "bob", "pw"},
      {"http://carol@proxy.example", "http://proxy.example:80", "carol", ""},
      {"http://user:p%2Fx%3F%23%40:y@proxy.example:3128", "http://proxy.example:3128", "user", "p/x?#@:y"},
      // A scheme other than the three is read as part of an http address.
      {"ftp://proxy.example", "http://ftp:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto proxy = parse_proxy_address(c.value);
    ASSERT_TRUE(proxy) << c.value << ": " << proxy.error().text;
    EXPECT_EQ(proxy->transport_address(), c.address) << c.value;
    EXPECT_EQ(proxy->has_credentials, c.username != nullptr) << c.value;
    if (c.username != nullptr) {
      EXPECT_EQ(proxy->username, c.username) << c.value;
      EXPECT_EQ(proxy->password, c.password) << c.value;
    }
  }
}

TEST(ProxyAddress, AnUnparsableValueFailsWithThePasswordMasked) {
  struct Case {
    const char* value;
    const char* cause;
  } cases[] = {
      {"http://proxy.example:port",
       R"(invalid proxy address "http://proxy.example:port": invalid port ":port" after host)"},
      {"http://user:hunter2@proxy.example:x",
       R"(invalid proxy address "http://user:***@proxy.example:x": invalid port ":x" after host)"},
      {"user:hunter2@proxy.example:x",
       R"(invalid proxy address "user:***@proxy.example:x": invalid port ":x" after host)"},
      {"http://", R"(invalid proxy address "http://": no host in proxy address)"},
      {"http://pro xy", R"(invalid proxy address "http://pro xy": invalid character " " in host name)"},
      {"\x7f", R"(invalid proxy address "\x7f": invalid control character in URL)"},
      // The parser's reason would quote a piece of the password: masked too.
      {"http://user:Pw/x@127.0.0.1:3128",
       R"(invalid proxy address "http://user:***@127.0.0.1:3128": invalid port ":***" after host)"},
      {"http://user:Pw%zz@127.0.0.1:3128",
       R"(invalid proxy address "http://user:***@127.0.0.1:3128": invalid URL escape "***")"},
      // A password whose '/' ends the host early would send the request to a
      // host named like the user, with part of the password as the port.
      {"http://user:3128/x@127.0.0.1:3128",
       R"(invalid proxy address "http://user:***@127.0.0.1:3128": "@" after the host: "/", "?" and "#" in a password )"
       R"(must be percent-encoded)"},
  };
  for (const Case& c : cases) {
    auto proxy = parse_proxy_address(c.value);
    ASSERT_FALSE(proxy) << c.value;
    EXPECT_EQ(proxy.error().text, c.cause);
  }
}

TEST(ProxyAddress, APasswordNeverShowsInAFailureWhateverItHolds) {
  // Every character that can move the parser's idea of where the password
  // ends, at its start, in its middle and at its end, in values that fail
  // in every way a value can.
  const std::string specials[] = {"/", "?", "#", "@", ":", "%", "%zz", "%4", " ", "[", "]", "\\"};
  const std::string shapes[] = {
      "http://user:{}@127.0.0.1:3128",
      "user:{}@127.0.0.1:3128",
      "socks5://user:{}@[::1]:1080",
      "https://user:{}@127.0.0.1:port",
      "http://user:{}@bad host:1",
      "http://user:{}@",
      "HTTP://user:{}@[::1",
      "ftp://user:{}@h:99999",
      "http://u:{}@h/%zz",
  };
  for (const std::string& special : specials) {
    for (const std::string& password : {special + "Qz7Kw", "Qz7" + special + "Kw9", "Qz7Kw" + special}) {
      for (const std::string& shape : shapes) {
        std::string value = shape;
        value.replace(value.find("{}"), 2, password);
        auto proxy = parse_proxy_address(value);
        if (proxy) continue;
        for (const char* piece : {"Qz7", "Kw9", "z7K", "7Kw"}) {
          EXPECT_EQ(proxy.error().text.find(piece), std::string::npos) << value << " -> " << proxy.error().text;
        }
      }
    }
  }
}

TEST(NoProxy, EntriesMatchAsDocumented) {
  struct Case {
    const char* setting;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"*", "feed.tidewatch.example", "443", true},
      {"other.example, *", "anything", "1", true},
      {"", "feed.tidewatch.example", "443", false},
      // A name matches itself and its subdomains, not names that merely end alike.
      {"tidewatch.example", "tidewatch.example", "443", true},
      {"tidewatch.example", "feed.tidewatch.example", "443", true},
      {"tidewatch.example", "nottidewatch.example", "443", false},
      {" Feed.TideWatch.Example ", "feed.tidewatch.example", "443", true},
      {"feed.tidewatch.example", "FEED.tidewatch.example", "443", true},
      // A leading dot: subdomains only.
      {".tidewatch.example", "tidewatch.example", "443", false},
      {".tidewatch.example", "feed.tidewatch.example", "443", true},
      {"*.tidewatch.example", "feed.tidewatch.example", "443", true},
      {"*.tidewatch.example", "tidewatch.example", "443", false},
      // Ports.
      {"feed.tidewatch.example:443", "feed.tidewatch.example", "443", true},
      {"feed.tidewatch.example:8443", "feed.tidewatch.example", "443", false},
      {"10.1.2.3:443", "10.1.2.3", "443", true},
      {"10.1.2.3:80", "10.1.2.3", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:80", "2001:db8::1", "443", false},
      // Addresses and ranges.
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"2001:db8::1", "2001:DB8:0::1", "443", true},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/25", "192.168.1.127", "443", true},
      {"192.168.1.0/25", "192.168.1.128", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::9", "443", true},
      {"2001:db8::/32", "2001:db9::9", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      // Malformed entries match nothing, and do not spoil the others.
      {"10.0.0.0/99, :443, [::1, feed.tidewatch.example", "feed.tidewatch.example", "443", true},
      {"10.0.0.0/99", "10.0.0.1", "443", false},
      {":443", "feed.tidewatch.example", "443", false},
      {",,,", "feed.tidewatch.example", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyList(c.setting).excludes(c.host, c.port), c.direct)
        << "NO_PROXY=" << c.setting << " host " << c.host << ":" << c.port;
  }
}

TEST(ProxyChoice, ChoosesByScheme_NeverForLoopback_AndReportsABadValueOnlyWhenUsed) {
  ProxyChoice choice(ProxyEnvironment{"http://tunnel.example:3128", "http://plain.example:8080", "direct.example"});
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"https://feed.tidewatch.example/v2/all", "http://tunnel.example:3128"},
      {"http://feed.tidewatch.example/v2/all", "http://plain.example:8080"},
      {"https://direct.example/", nullptr},
      {"https://www.direct.example:8443/", nullptr},
      {"https://localhost:8443/", nullptr},
      {"https://LocalHost/", nullptr},
      {"https://127.0.0.1/", nullptr},
      {"https://127.9.9.9/", nullptr},
      {"https://[::1]:8443/", nullptr},
      {"https://[::ffff:127.0.0.1]/", nullptr},
      {"https://128.0.0.1/", "http://tunnel.example:3128"},
  };
  for (const Case& c : cases) {
    auto proxy = choice.proxy_for(*parse_url_reference(c.url));
    ASSERT_TRUE(proxy) << c.url;
    if (c.proxy == nullptr) {
      EXPECT_FALSE(*proxy) << c.url;
    } else {
      ASSERT_TRUE(*proxy) << c.url;
      EXPECT_EQ((*proxy)->transport_address(), c.proxy) << c.url;
    }
  }

  ProxyChoice https_only(ProxyEnvironment{"http://tunnel.example:3128", "", ""});
  EXPECT_FALSE(*https_only.proxy_for(*parse_url_reference("http://feed.tidewatch.example/")));

  ProxyChoice broken(ProxyEnvironment{"http://u:secret@tunnel.example:x", "", "direct.example"});
  auto failure = broken.proxy_for(*parse_url_reference("https://feed.tidewatch.example/"));
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text,
            R"(invalid proxy address "http://u:***@tunnel.example:x": invalid port ":x" after host)");
  EXPECT_FALSE(*broken.proxy_for(*parse_url_reference("https://direct.example/")));
}

}  // namespace
}  // namespace dbupdate::feed
