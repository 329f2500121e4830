// SPDX-License-Identifier: Apache-2.0
#include "feed/redirect_loop.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "feed/redirect.h"

namespace dbupdate::feed {

namespace {

using base::Error;

// The most bytes of a followed redirect's body that are read (and dropped)
// to keep its connection; a bigger body costs more than a new connection.
constexpr std::size_t kMaxDiscardedRedirectBody = 64 * 1024;

Error get_error(std::string_view url_text, std::string_view cause) {
  return Error{"Get " + quoted_text(url_text) + ": " + std::string(cause)};
}

}  // namespace

std::expected<Answer, Error> get_following_redirects(Transport& transport, std::string_view url,
                                                     std::string_view identity) {
  auto parsed = parse_url_reference(url);
  if (!parsed) return std::unexpected(Error{"parse " + quoted_text(url) + ": " + parsed.error().text});
  Url current = std::move(*parsed);
  std::optional<std::string> referer;

  for (int requests = 1;; ++requests) {
    if (current.scheme != "http" && current.scheme != "https") {
      return std::unexpected(
          get_error(current.redacted_text(), "unsupported protocol scheme " + quoted_text(current.scheme)));
    }
    if (current.host.empty()) return std::unexpected(get_error(current.redacted_text(), "no host in request URL"));

    // Header names in order: Referer before X-Identity.
    std::vector<std::string> headers;
    if (referer) headers.push_back("Referer: " + *referer);
    headers.push_back("X-Identity: " + std::string(identity));

    auto answer = transport.get(current, headers);
    if (!answer) return std::unexpected(get_error(current.redacted_text(), answer.error().text));

    if (!is_followed_redirect(answer->status) || !answer->location || answer->location->empty()) {
      return std::move(*answer);
    }
    // The connection serves the next request when this answer's body is
    // short; a longer one goes with its connection.
    answer->body.discard(kMaxDiscardedRedirectBody);
    const std::string location = *answer->location;
    auto next = redirect_target(current, location);
    if (!next) return std::unexpected(get_error(current.redacted_text(), next.error().text));
    if (requests == kMaxRequestsPerChain) {
      return std::unexpected(
          get_error(location, "stopped after " + std::to_string(kMaxRequestsPerChain) + " redirects"));
    }
    referer = referer_for(current, *next);
    current = std::move(*next);
  }
}

}  // namespace dbupdate::feed
