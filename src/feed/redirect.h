// SPDX-License-Identifier: Apache-2.0
#pragma once

// The redirect rules of the feed client: which answers are followed, how the
// next URL is found, and the Referer the next request carries.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "feed/url.h"

namespace dbupdate::feed {

// One chain holds at most this many requests, the first included.
inline constexpr int kMaxRequestsPerChain = 10;

// 301, 302, 303, 307 and 308 are followed (when they name a Location); the
// method stays GET throughout, as no request here has a body.
bool is_followed_redirect(long status);

// The next URL: `location` resolved against `request_url`, or the cause
// `failed to parse Location header "<value>": <reason>`.
std::expected<Url, base::Error> redirect_target(const Url& request_url, std::string_view location);

// The Referer of the request to `next` that follows one to `previous`: the
// previous URL without user information (its fragment kept); none from
// https to http.
std::optional<std::string> referer_for(const Url& previous, const Url& next);

}  // namespace dbupdate::feed
