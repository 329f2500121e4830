// SPDX-License-Identifier: Apache-2.0
// Setting libcurl options: every refusal named, and a proxy's port and type
// set apart from its address.

#include "feed/curl_options.h"

#include <gtest/gtest.h>

#include <memory>

namespace dbupdate::feed::detail {
namespace {

TEST(ProxyOptions, ThePortAndTypeAreSetApartFromTheAddress) {
  struct Case {
    const char* setting;  // empty: a direct connection
    std::string address;
    long port;
    long type;
    const char* username;
    const char* password;
  } cases[] = {
      {"", "", 0, CURLPROXY_HTTP, nullptr, nullptr},
      {"http://op:s3cret@127.0.0.1:3128", "http://127.0.0.1:3128", 3128, CURLPROXY_HTTP, "op", "s3cret"},
      {"proxy.example", "http://proxy.example:80", 80, CURLPROXY_HTTP, nullptr, nullptr},
      {"https://proxy.example", "https://proxy.example:443", 443, CURLPROXY_HTTPS, nullptr, nullptr},
      {"socks5://op:@[::1]", "socks5h://[::1]:1080", 1080, CURLPROXY_SOCKS5_HOSTNAME, "op", ""},
  };
  for (const Case& c : cases) {
    std::optional<Proxy> proxy;
    if (*c.setting != '\0') {
      auto parsed = parse_proxy_address(c.setting);
      ASSERT_TRUE(parsed) << c.setting << ": " << parsed.error().text;
      proxy = std::move(*parsed);
    }
    const ProxyOptions options = ProxyOptions::from(proxy);
    EXPECT_EQ(options.address, c.address) << c.setting;
    EXPECT_EQ(options.port, c.port) << c.setting;
    EXPECT_EQ(options.type, c.type) << c.setting;
    EXPECT_EQ(options.username == nullptr ? "(none)" : std::string(options.username),
              c.username == nullptr ? "(none)" : std::string(c.username))
        << c.setting;
    EXPECT_EQ(options.password == nullptr ? "(none)" : std::string(options.password),
              c.password == nullptr ? "(none)" : std::string(c.password))
        << c.setting;
  }
}

TEST(CurlOptions, TheFirstRefusalIsKeptWithTheOptionsName) {
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_NE(curl, nullptr);
  CurlOptions options(curl.get());
  options.set(CURLOPT_NOSIGNAL, 1L);
  EXPECT_FALSE(options.failure());
  options.set(CURLOPT_SSLVERSION, 999L).set(CURLOPT_HTTP_VERSION, 999L);
  ASSERT_TRUE(options.failure());
  EXPECT_EQ(options.failure()->text, std::string("the HTTP client refused CURLOPT_SSLVERSION: ") +
                                         curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));

  EXPECT_EQ(option_error(CURLOPT_PROXY, CURLE_OUT_OF_MEMORY).text, "out of memory (setting CURLOPT_PROXY)");
  EXPECT_EQ(multi_option_error("CURLMOPT_MAXCONNECTS", CURLM_OUT_OF_MEMORY).text,
            "out of memory (setting CURLMOPT_MAXCONNECTS)");
}

}  // namespace
}  // namespace dbupdate::feed::detail
