// SPDX-License-Identifier: Apache-2.0
#include "feed/redirect.h"

namespace dbupdate::feed {

// Decides which statuses continue a redirect chain, turns a Location into the next URL, and
// chooses the Referer to send with it; no state is kept here, so the caller tracks the chain.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<Url, base::Error> redirect_target(const Url& request_url, std::string_view location) {
  auto reference = parse_url_reference(location);
  if (!reference) {
    return std::unexpected(
        base::Error{"failed to parse Location header " + quoted_text(location) + ": " + reference.error().text});
  }
  return resolve_reference(request_url, *reference);
}

std::optional<std::string> referer_for(const Url& previous, const Url& next) {
  // Only this downgrade withholds the Referer, which would otherwise show an https URL in clear
  // text.
  if (previous.scheme == "https" && next.scheme == "http") return std::nullopt;
  return previous.referer_text();
}

}  // namespace dbupdate::feed
