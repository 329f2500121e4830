// SPDX-License-Identifier: Apache-2.0
#pragma once

// Setting libcurl options with every result checked. An option that does not
// take (most often because libcurl could not allocate its copy of a text)
// leaves the handle in a state nobody chose, so no request may be made with
// it: the first refusal is kept, and its text names the option.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "feed/proxy_choice.h"

namespace dbupdate::feed::detail {

// The cause for `option` refused with `code`: "out of memory (setting
// CURLOPT_PROXY)", or "the HTTP client refused CURLOPT_PROXY: <libcurl's
// text>".
base::Error option_error(CURLoption option, CURLcode code);

// The cause for a multi-handle option `name` refused with `code`.
base::Error multi_option_error(const char* name, CURLMcode code);

// The proxy options of one request. The port and type stand in the address
// too; set apart, they hold even where libcurl's reading of the address
// falls short: it then falls back to port 1080, credentials and all.
struct ProxyOptions {
  std::string address;  // empty: a direct connection
  long port = 0;
  long type = CURLPROXY_HTTP;
  const char* username = nullptr;  // into the Proxy, which must outlive these
  const char* password = nullptr;

  // For a request through `proxy`, or direct when there is none.
  static ProxyOptions from(const std::optional<Proxy>& proxy);
};

// Sets options on one easy handle in turn; after the first refusal the rest
// are not set.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* curl) : curl_(curl) {}

  template <typename Value>
  CurlOptions& set(CURLoption option, Value value) {
    if (failure_) return *this;
    if (const CURLcode code = curl_easy_setopt(curl_, option, value); code != CURLE_OK) {
      failure_ = option_error(option, code);
    }
    return *this;
  }

  // The options of `proxy`, every one of them, so that nothing of an
  // earlier request's proxy stays.
  CurlOptions& set(const ProxyOptions& proxy);

  // The first refusal, if any.
  std::optional<base::Error>& failure() { return failure_; }

 private:
  CURL* curl_;
  std::optional<base::Error> failure_;
};

}  // namespace dbupdate::feed::detail
