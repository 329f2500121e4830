// SPDX-License-Identifier: Apache-2.0
#include "feed/url.h"

#include <gtest/gtest.h>

#include <string>

#include "feed/redirect.h"

namespace dbupdate::feed {
namespace {

TEST(Quoted, EscapesWhatCouldMisleadAndKeepsPrintableText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://feed.tidewatch.example/v2/all", R"("https://feed.tidewatch.example/v2/all")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xef\xbb\xbfx", R"("\ufeffx")"},                               // byte-order mark
      {"\xc2\xa0\xe2\x80\xa8", R"("\u00a0\u2028")"},                   // no-break space, line separator
      {"\xff\xc3(\xe2\x82", R"("\xff\xc3(\xe2\x82")"},                 // not UTF-8: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // an encoded surrogate
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
}

TEST(ParseUrl, SplitsTheParts) {
  auto url = parse_url_reference("HTTPS://us%65r:p%40ss@Feed.Example:8443/a%20b/c?q=1&r#frag");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "us%65r:p%40ss");
  EXPECT_EQ(url->host, "Feed.Example");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a%20b/c");
  EXPECT_EQ(url->query, "q=1&r");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->redacted_text(), "https://us%65r:***@Feed.Example:8443/a%20b/c?q=1&r#frag");
  EXPECT_EQ(url->request_text(), "https://Feed.Example:8443/a%20b/c?q=1&r");

  auto v6 = parse_url_reference("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->bare_host(), "::1");
  EXPECT_EQ(v6->port_or_default(), "80");
}

TEST(ParseUrl, RefusesWithAReason) {
  struct Case {
    const char* in;
    const char* reason;
  } cases[] = {
      {"://feed.example/", "missing protocol scheme"},
      {"1http://x/", "first path segment in URL cannot contain colon"},
      {"http://feed.example:x/", R"(invalid port ":x" after host)"},
      {"http://feed.example:99999/", R"(invalid port ":99999" after host)"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", R"(invalid port "x" after host)"},
      {"http://fe ed/", R"(invalid character " " in host name)"},
      {"http://fe%41ed/", R"(invalid character "%" in host name)"},
      {"/a%zz", R"(invalid URL escape "%zz")"},
      {"/a%4", R"(invalid URL escape "%4")"},
      {"/a\nb", "invalid control character in URL"},
      {"/a#%", R"(invalid URL escape "%")"},
  };
  for (const Case& c : cases) {
    auto url = parse_url_reference(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().text, c.reason) << c.in;
  }
}

TEST(ParseUrl, EscapesUnsafeBytesWhenWritten) {
  auto url = parse_url_reference("https://h/a b/\xc3\xa9\"?x y=1&%zz|");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->text(), "https://h/a%20b/%C3%A9%22?x%20y=1&%25zz%7C");
}

// Resolution of Location values against the URL of the request that
// received them, with the examples of the URI standard.
TEST(RedirectTarget, ResolvesAgainstTheRequestUrl) {
  const Url base = *parse_url_reference("http://a/b/c/d;p?q");
  struct Case {
    const char* location;
    const char* target;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"HTTPS://Other:8443/x", "https://Other:8443/x"},
  };
  for (const Case& c : cases) {
    auto target = redirect_target(base, c.location);
    ASSERT_TRUE(target) << c.location;
    EXPECT_EQ(target->text(), c.target) << c.location;
  }
}

TEST(RedirectTarget, AnUnparsableLocationNamesItselfAndTheReason) {
  const Url base = *parse_url_reference("https://feed.tidewatch.example/v2/all");
  auto target = redirect_target(base, "https://bad host/\x01");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text,
            R"(failed to parse Location header "https://bad host/\x01": invalid control character in URL)");
  target = redirect_target(base, "http://x:y/");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text, R"(failed to parse Location header "http://x:y/": invalid port ":y" after host)");
}

TEST(Redirects, OnlyTheFiveStatusesAreFollowed) {
  for (long status : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(is_followed_redirect(status)) << status;
  for (long status : {200L, 204L, 300L, 304L, 305L, 306L, 309L, 404L, 500L}) {
    EXPECT_FALSE(is_followed_redirect(status)) << status;
  }
}

TEST(Redirects, RefererNamesThePreviousUrlWithoutCredentialsExceptHttpsToHttp) {
  struct Case {
    const char* previous;
    const char* next;
    const char* referer;  // nullptr: none
  } cases[] = {
      {"https://feed.tidewatch.example/v2/all", "https://mirror.tidewatch.example/x",
       "https://feed.tidewatch.example/v2/all"},
      {"https://u:pw@feed.example/a?b#c", "https://feed.example/d", "https://feed.example/a?b#c"},
      {"http://feed.example/a", "https://feed.example/b", "http://feed.example/a"},
      {"http://feed.example/a", "http://other.example/b", "http://feed.example/a"},
      {"https://feed.example/a", "http://feed.example/b", nullptr},
  };
  for (const Case& c : cases) {
    auto referer = referer_for(*parse_url_reference(c.previous), *parse_url_reference(c.next));
    if (c.referer == nullptr) {
      EXPECT_FALSE(referer) << c.previous << " -> " << c.next;
    } else {
      ASSERT_TRUE(referer) << c.previous;
      EXPECT_EQ(*referer, c.referer);
    }
  }
}

}  // namespace
}  // namespace dbupdate::feed
