// SPDX-License-Identifier: Apache-2.0
#include "feed/proxy_choice.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/ascii.h"

namespace dbupdate::feed {

namespace {

// Decides whether a request goes direct or through a proxy, and splits a proxy setting into the
// parts a connection needs. The exception list is parsed once, when the chooser is built, while
// the proxy address stays raw text until a request needs it. A malformed address therefore fails
// only the requests that would use it, not those to loopback or excepted hosts. The password's
// position is worked out before any parsing, so that every failure text can be masked.
std::string first_set(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty HTTPS_PROXY still lets https_proxy apply.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool supported_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "socks5"; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_process() {
  return ProxyEnvironment{first_set("HTTPS_PROXY", "https_proxy"), first_set("HTTP_PROXY", "http_proxy"),
                          first_set("NO_PROXY", "no_proxy")};
}

std::string Proxy::transport_address() const {
  // libcurl reads "socks5h" as SOCKS5 with the name resolved by the proxy; plain "socks5" would
  // resolve it locally.
  return (scheme == "socks5" ? std::string("socks5h") : scheme) + "://" + host + ":" + port;
}

namespace {

// Where the password of a proxy value stands, found so that a value the
// parser refuses is still masked: from the first ':' after the scheme's
// "//" to the last '@'. An unescaped '/', '?', '#', '@' or ':' in the
// password cannot move it out of that span; at worst more than the
// password is hidden.
struct Span {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The end of a leading "scheme://", or 0.
std::size_t after_scheme(std::string_view value) {
  const std::size_t end = value.find("://");
  if (end == std::string_view::npos || end == 0) return 0;
  for (char c : value.substr(0, end)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                             c == '-' || c == '.';
    if (!scheme_char) return 0;
  }
  return end + 3;
}

Span password_span(std::string_view value) {
  const std::size_t start = after_scheme(value);
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const std::size_t colon = value.find(':', start);
  // A first ':' beyond the '@' belongs to the port, as in "bob@host:80", so there is no password.
  if (colon == std::string_view::npos || colon > at) return {};
  return Span{colon + 1, at - colon - 1};
}

}  // namespace

std::string mask_proxy_password(std::string_view value) {
  const Span password = password_span(value);
  // Position 0 can stand for "none" because a password follows a ':' and so starts at 1 or later.
  // An empty password, as in "bob:@host", has position 4 and still shows "***".
  if (password.at == 0) return std::string(value);
  return std::string(value.substr(0, password.at)) + "***" + std::string(value.substr(password.at + password.size));
}

std::expected<Proxy, base::Error> parse_proxy_address(std::string_view value) {
  const Span password = password_span(value);
  const std::string with_http_text = "http://" + std::string(value);
  // Offsets found in the value move by 7 in the prefixed text: the password of "bob:pw@h" starts
  // at 4 there and at 11 here.
  constexpr std::size_t kAdded = std::string_view("http://").size();
  // The refused text's reason may quote a piece of the password: that piece
  // is masked as the value is.
  const auto failure = [&](const std::string& reason) {
    return std::unexpected(
        base::Error{"invalid proxy address " + quoted_text(mask_proxy_password(value)) + ": " + reason});
  };
  const auto refused = [&](const UrlRefusal& refusal, bool with_http) {
    return failure(with_http ? refusal.reason_hiding(with_http_text, password.at + kAdded, password.size)
                             : refusal.reason_hiding(value, password.at, password.size));
  };

  auto as_given = parse_url_reference_or_refusal(value);
  // A value that already begins with one of the three schemes is not
  // rescued by another "http://" in front: its own fault is reported.
  const std::size_t scheme_end = value.find("://");
  const std::string head = base::ascii_lowercase(
      value.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
  const bool names_supported_scheme = !head.empty() && supported_scheme(head);
  std::optional<Url> chosen;
  if (!names_supported_scheme && (!as_given || !supported_scheme(as_given->scheme))) {
    auto with_http = parse_url_reference_or_refusal(with_http_text);
    if (with_http) {
      chosen = std::move(*with_http);
    } else if (as_given) {
      return refused(with_http.error(), true);
    }
  }
  if (!chosen) {
    if (!as_given) return refused(as_given.error(), false);
    // Only a value with a supported scheme gets here; the others were replaced by their prefixed
    // form or refused.
    chosen = std::move(*as_given);
  }
  if (chosen->host.empty()) return failure("no host in proxy address");
  // An '@' past the host means a password holding an unescaped '/', '?' or
  // '#' that ended the host early: the request would go to a host made of
  // the user name, and part of the password would become its port.
  if (chosen->path.find('@') != std::string::npos || chosen->query.find('@') != std::string::npos ||
      chosen->fragment.find('@') != std::string::npos) {
    return failure(R"("@" after the host: "/", "?" and "#" in a password must be percent-encoded)");
  }
  Proxy proxy;
  proxy.scheme = chosen->scheme;
  proxy.host = chosen->host;
  proxy.port = chosen->port_or_default();
  if (chosen->has_userinfo) {
    proxy.has_credentials = true;
    // The split comes before decoding, so an escaped colon stays in its part: "a%3Ab:c" gives the
    // user name "a:b" and the password "c". Without a ':' the whole text is the user name.
    const std::size_t colon = chosen->userinfo.find(':');
    proxy.username = percent_decoded(std::string_view(chosen->userinfo).substr(0, colon));
    if (colon != std::string::npos) proxy.password = percent_decoded(chosen->userinfo.substr(colon + 1));
  }
  return proxy;
}

std::optional<NoProxyList::Address> NoProxyList::parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string zero_terminated(text);
  Address address;
  if (inet_pton(AF_INET, zero_terminated.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, zero_terminated.c_str(), address.bytes) == 1) {
    // An IPv4 address written in its IPv6 form is the same address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address.bytes, kMapped, sizeof kMapped) == 0) {
      std::memmove(address.bytes, address.bytes + 12, 4);
      std::memset(address.bytes + 4, 0, 12);
      address.family = AF_INET;
    } else {
      address.family = AF_INET6;
    }
    return address;
  }
  return std::nullopt;
}

bool NoProxyList::in_range(const Address& address, const Range& range) {
  if (address.family != range.network.family) return false;
  int bits = range.prefix_bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((address.bytes[i] & mask) != (range.network.bytes[i] & mask)) return false;
  }
  return true;
}

NoProxyList::NoProxyList(std::string_view setting) {
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    const std::string entry = base::ascii_lowercase(trimmed(setting.substr(0, comma)));
    // The rest is cut off before the entry is examined, so each "continue" below moves on to the
    // next entry.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (entry.empty()) continue;
    // Nothing further needs parsing, as this flag is tested before all the lists.
    if (entry == "*") {
      everything_ = true;
      return;
    }
    // This view and those cut from it point into the entry, which dies with this loop pass, so
    // what is kept must be copied into strings.
    std::string_view e = entry;
    if (const std::size_t slash = e.find('/'); slash != std::string_view::npos) {
      const auto network = parse_ip(e.substr(0, slash));
      const std::string_view bits = e.substr(slash + 1);
      // At most three digits keeps atoi in range; the family's own limit is applied next.
      if (network && all_digits(bits) && bits.size() <= 3) {
        const int prefix = std::atoi(std::string(bits).c_str());
        if (prefix <= (network->family == AF_INET ? 32 : 128)) ranges_.push_back(Range{*network, prefix});
      }
      continue;  // a malformed range matches nothing
    }
    std::string_view host = e;
    std::string_view port;
    // Brackets let an IPv6 address carry a port: "[::1]:8080" gives host "::1" and port "8080".
    // Text after the ']' that is not a port drops the entry.
    if (e.front() == '[') {
      const std::size_t close = e.find(']');
      if (close == std::string_view::npos) continue;
      host = e.substr(1, close - 1);
      const std::string_view rest = e.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':' || !all_digits(rest.substr(1))) continue;
        port = rest.substr(1);
      }
    } else if (const std::size_t colon = e.find(':'); colon != std::string_view::npos && e.rfind(':') == colon) {
      // Exactly one ':' separates a port. Two or more without brackets are taken as a bare IPv6
      // address and left whole.
      host = e.substr(0, colon);
      port = e.substr(colon + 1);
      if (!all_digits(port)) continue;
    }
    if (host.empty()) continue;
    if (const auto address = parse_ip(host)) {
      addresses_.push_back(Exact{*address, std::string(port)});
      continue;
    }
    // "*.example.com" becomes ".example.com", so both spellings mean subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    Domain domain;
    // "example.com" is stored as ".example.com" and also matches itself. The dot keeps
    // "badexample.com" from matching.
    domain.matches_itself = host.front() != '.';
    domain.suffix = domain.matches_itself ? "." + std::string(host) : std::string(host);
    domain.port = std::string(port);
    // An entry of "." or "*." leaves only the dot, which would match any name ending in one, so it
    // is dropped.
    if (domain.suffix.size() > 1) domains_.push_back(std::move(domain));
  }
}

// Ranges apply to every port, while addresses and names check theirs when one was given. Ports are
// compared as text, so "0443" does not match "443". An address that matches no range or exact
// entry is still tried against the names.
bool NoProxyList::excludes(std::string_view host, std::string_view port) const {
  if (everything_) return true;
  const std::string name = base::ascii_lowercase(host);
  if (const auto address = parse_ip(name)) {
    for (const Range& range : ranges_) {
      if (in_range(*address, range)) return true;
    }
    for (const Exact& exact : addresses_) {
      if (exact.address.family == address->family &&
          std::memcmp(exact.address.bytes, address->bytes, sizeof address->bytes) == 0 &&
          (exact.port.empty() || exact.port == port)) {
        return true;
      }
    }
  }
  for (const Domain& domain : domains_) {
    const bool under = name.ends_with(domain.suffix);
    // Dropping the leading dot gives back the bare name.
    const bool itself = domain.matches_itself && name == std::string_view(domain.suffix).substr(1);
    if ((under || itself) && (domain.port.empty() || domain.port == port)) return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  if (base::ascii_lowercase(host) == "localhost") return true;
  std::string text(host);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kLoopback, 16) == 0) return true;
    return std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127;
  }
  return false;
}

ProxyChoice::ProxyChoice(const ProxyEnvironment& environment)
    : https_value_(environment.https_proxy), http_value_(environment.http_proxy), exceptions_(environment.no_proxy) {}

std::expected<std::optional<Proxy>, base::Error> ProxyChoice::proxy_for(const Url& url) const {
  // Any scheme other than http and https has no setting and so goes direct.
  const std::string& value = url.scheme == "https" ? https_value_ : url.scheme == "http" ? http_value_ : std::string();
  if (value.empty()) return std::nullopt;
  const std::string_view host = url.bare_host();
  // The default port is filled in so that an exception with a port also matches a URL that leaves
  // it out.
  if (is_loopback_host(host) || exceptions_.excludes(host, url.port_or_default())) return std::nullopt;
  auto proxy = parse_proxy_address(value);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace dbupdate::feed
