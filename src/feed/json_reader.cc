#include "feed/json_reader.h"

namespace dbupdate::feed {

std::expected<std::int64_t, Error> decode_feed_size(std::string_view) {
  return std::unexpected(Error{"the JSON reader is not available in this build"});
}

std::expected<DomainFeed, Error> decode_domain_feed(Body) {
  return std::unexpected(Error{"the JSON reader is not available in this build"});
}

}  // namespace dbupdate::feed
