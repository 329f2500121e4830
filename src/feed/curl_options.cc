// SPDX-License-Identifier: Apache-2.0
#include "feed/curl_options.h"

#include <charconv>
#include <string>

namespace dbupdate::feed::detail {

namespace {

base::Error refusal(const std::string& name, bool out_of_memory, const char* library_text) {
  if (out_of_memory) return base::Error{"out of memory (setting " + name + ")"};
  return base::Error{"the HTTP client refused " + name + ": " + library_text};
}

}  // namespace

base::Error option_error(CURLoption option, CURLcode code) {
  // libcurl's own table of options knows their names without the prefix.
  const curl_easyoption* known = curl_easy_option_by_id(option);
  const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                            : "option " + std::to_string(static_cast<int>(option));
  return refusal(name, code == CURLE_OUT_OF_MEMORY, curl_easy_strerror(code));
}

ProxyOptions ProxyOptions::from(const std::optional<Proxy>& proxy) {
  ProxyOptions options;
  if (!proxy) return options;
  options.address = proxy->transport_address();
  const std::string& port = proxy->port;
  long value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error == std::errc() && end == port.data() + port.size()) options.port = value;
  if (proxy->scheme == "https") options.type = CURLPROXY_HTTPS;
  if (proxy->scheme == "socks5") options.type = CURLPROXY_SOCKS5_HOSTNAME;
  if (proxy->has_credentials) {
    options.username = proxy->username.c_str();
    options.password = proxy->password.c_str();
  }
  return options;
}

CurlOptions& CurlOptions::set(const ProxyOptions& proxy) {
  // An empty address means a direct connection, whatever libcurl would
  // read from the environment itself.
  return set(CURLOPT_PROXY, proxy.address.c_str())
      .set(CURLOPT_PROXYPORT, proxy.port)
      .set(CURLOPT_PROXYTYPE, proxy.type)
      .set(CURLOPT_PROXYUSERNAME, proxy.username)
      .set(CURLOPT_PROXYPASSWORD, proxy.password);
}

base::Error multi_option_error(const char* name, CURLMcode code) {
  return refusal(name, code == CURLM_OUT_OF_MEMORY, curl_multi_strerror(code));
}

}  // namespace dbupdate::feed::detail
