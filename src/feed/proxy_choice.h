// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which proxy, if any, a request goes through. The settings come from the
// environment (read once per process by the transport): HTTPS_PROXY for https
// URLs, HTTP_PROXY for http URLs, NO_PROXY for the exceptions, each with its
// lower-case twin read second.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "feed/url.h"

namespace dbupdate::feed {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  // The upper-case name first; the first non-empty value counts.
  static ProxyEnvironment from_process();
};

struct Proxy {
  std::string scheme;  // http, https or socks5
  std::string host;    // as in a URL: an IPv6 literal keeps its brackets
  std::string port;    // always given: the scheme's default when the value had none
  bool has_credentials = false;
  std::string username;  // decoded
  std::string password;  // decoded

  // scheme://host:port, without credentials. A socks5 proxy resolves the
  // host name itself, so that the feed host need not be known locally.
  std::string transport_address() const;
};

// Parses a proxy setting. A value with a scheme other than http, https or
// socks5 is read as if "http://" stood before it. On failure: the whole
// cause, `invalid proxy address "<value>": <reason>`, with the password
// masked in both the value and the reason. A value with an '@' past its host
// is refused: a password whose '/', '?' or '#' was not percent-encoded.
std::expected<Proxy, base::Error> parse_proxy_address(std::string_view value);

// `value` with the password of its user information replaced by "***";
// found even in a value that is not a valid URL (from the first ':' after
// the scheme's "//" to the last '@').
std::string mask_proxy_password(std::string_view value);

// The NO_PROXY exception list: comma-separated entries, each "*", a CIDR
// range, an IP address or a host name, the last two with an optional ":port".
// A host name matches itself and its subdomains; with a leading dot, only its
// subdomains.
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view setting);
  // Whether a request to `host` (no brackets) on `port` goes direct.
  bool excludes(std::string_view host, std::string_view port) const;

 private:
  struct Address {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
  };
  struct Range {
    Address network;
    int prefix_bits = 0;
  };
  struct Exact {
    Address address;
    std::string port;
  };
  struct Domain {
    std::string suffix;  // with its leading dot
    bool matches_itself = false;
    std::string port;
  };
  static std::optional<Address> parse_ip(std::string_view text);
  static bool in_range(const Address& address, const Range& range);

  bool everything_ = false;
  std::vector<Range> ranges_;
  std::vector<Exact> addresses_;
  std::vector<Domain> domains_;
};

class ProxyChoice {
 public:
  explicit ProxyChoice(const ProxyEnvironment& environment);

  // The proxy for a request to `url`, nullopt for a direct connection, or the
  // cause text when the setting that applies cannot be parsed. localhost and
  // loopback addresses are never proxied.
  std::expected<std::optional<Proxy>, base::Error> proxy_for(const Url& url) const;

 private:
  std::string https_value_;
  std::string http_value_;
  NoProxyList exceptions_;
};

// Whether `host` (no brackets) names this machine: localhost or a loopback
// address.
bool is_loopback_host(std::string_view host);

}  // namespace dbupdate::feed
