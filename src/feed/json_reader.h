#pragma once

// The JSON reader for the feed's two answers. Each body is first checked for
// syntax as a whole, then decoded into its target.

#include <cstdint>
#include <expected>
#include <string_view>

#include "console/error.h"
#include "feed/body.h"
#include "feed/domain_feed.h"

namespace dbupdate::feed {

// One JSON integer in the signed 64-bit range; `null` gives 0.
std::expected<std::int64_t, Error> decode_feed_size(std::string_view body);

// One JSON array of strings (`null` gives an empty list). Takes the body, so
// that the list may keep its texts inside it.
std::expected<DomainFeed, Error> decode_domain_feed(Body body);

}  // namespace dbupdate::feed
