// SPDX-License-Identifier: Apache-2.0
#pragma once

// URLs as the feed client handles them: the request URLs, the Location
// values of redirects (resolved against the URL of the request that received
// them) and the proxy addresses. A URL is kept in its raw, escaped form; the
// parser checks only what a request needs and says why it refuses the rest.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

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
  // line names.
  std::string request_text() const;
  // As text(), without user information: what a Referer header carries.
  std::string referer_text() const;
};

// Why a text is not a URL reference: a reason that may quote one piece of
// the text, such as `invalid port ":x" after host`. The piece is kept as a
// place in the text, so that a caller can hide what it must not show.
struct UrlRefusal {
  std::string before;  // the reason up to the quoted piece, or the whole reason
  bool quotes_piece = false;
  std::size_t piece_at = 0;  // offset of the piece in the parsed text
  std::size_t piece_size = 0;
  std::string after;

  // The reason, with the piece of `text` (the parsed text) in double quotes.
  std::string reason(std::string_view text) const;
  // As reason(), with the bytes of the piece that lie in [`hidden_at`,
  // `hidden_at` + `hidden_size`) of `text` shown as "***".
  std::string reason_hiding(std::string_view text, std::size_t hidden_at, std::size_t hidden_size) const;
};

// Parses `text` as a URL reference (absolute or relative), or says why not.
std::expected<Url, UrlRefusal> parse_url_reference_or_refusal(std::string_view text);

// As parse_url_reference_or_refusal(); on failure the error text is the
// reason alone, such as `invalid port ":x" after host`.
std::expected<Url, base::Error> parse_url_reference(std::string_view text);

// Resolves `reference` against `base` (an absolute URL), removing dot
// segments from the path.
Url resolve_reference(const Url& base, const Url& reference);

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control characters, invisible characters and bytes that are not UTF-8.
std::string quoted_text(std::string_view text);

// Decodes %XX escapes (which the parser has already checked).
std::string percent_decoded(std::string_view text);

}  // namespace dbupdate::feed
