// SPDX-License-Identifier: Apache-2.0
#pragma once

// The redirect loop: one GET through the transport, following the redirects
// that redirect.h says are followed, with the error texts the user sees:
// `Get "URL": cause` and `parse "URL": reason`.

#include <expected>
#include <string_view>

#include "base/error.h"
#include "feed/transport.h"

namespace dbupdate::feed {

// GETs `url` with the header X-Identity: `identity`, following up to 9
// redirects, until the head of an answer that is not followed has arrived.
// Every follow-up carries the same X-Identity, whatever its host, and a
// Referer unless it goes from https to http.
std::expected<Answer, base::Error> get_following_redirects(Transport& transport, std::string_view url,
                                                           std::string_view identity);

}  // namespace dbupdate::feed
