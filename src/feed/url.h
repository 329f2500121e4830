#pragma once

// URLs as the feed client handles them: the request URLs, the Location
// values of redirects (resolved against the URL of the request that received
// them) and the proxy addresses. A URL is kept in its raw, escaped form; the
// parser checks only what a request needs and says why it refuses the rest.

#include <expected>
#include <string>
#include <string_view>

namespace dbupdate::feed {

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // escaped, without the '@'
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits only, possibly empty
  std::string path;      // escaped
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The host without the brackets of an IPv6 literal.
  std::string_view bare_host() const;
  // The port, or the scheme's default (443 for https, 80 for http, 1080 for
  // socks5, empty otherwise) when none is given.
  std::string port_or_default() const;

  // The whole URL; bytes that may not stand in a URL (blanks, non-ASCII and
  // the like) are percent-encoded.
  std::string text() const;
  // As text(), with the password of the user information shown as "***".
  std::string redacted_text() const;
  // As text(), without user information and fragment: what the request
  // names, and what a Referer header may carry.
  std::string request_text() const;
};

// Parses `text` as a URL reference (absolute or relative). On failure the
// error is the reason alone, such as `invalid port ":x" after host`.
std::expected<Url, std::string> parse_url_reference(std::string_view text);

// Resolves `reference` against `base` (an absolute URL), removing dot
// segments from the path.
Url resolve_reference(const Url& base, const Url& reference);

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control characters, invisible characters and bytes that are not UTF-8.
std::string quoted_text(std::string_view text);

// Decodes %XX escapes (which the parser has already checked).
std::string percent_decoded(std::string_view text);

}  // namespace dbupdate::feed
