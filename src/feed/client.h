#pragma once

// One GET through the transport, with the redirect loop and the error texts
// the user sees: `Get "URL": cause` and `parse "URL": reason`.

#include <expected>
#include <string_view>

#include "console/error.h"
#include "feed/transport.h"

namespace dbupdate::feed {

inline constexpr std::string_view kIdentityHeader = "X-Identity";
inline constexpr std::string_view kIdentity = "tidewatch db updater via Kestrel";

// GETs `url` with the header X-Identity: `identity`, following up to 9
// redirects. Every follow-up carries the same X-Identity, whatever its host,
// and a Referer unless it goes from https to http.
std::expected<Exchange, Error> get_following_redirects(Transport& transport, std::string_view url,
                                                      std::string_view identity);

}  // namespace dbupdate::feed
