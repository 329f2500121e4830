#include "feed/feed_client.h"

namespace dbupdate::feed {

std::expected<std::unique_ptr<Response>, Error> send_feed_request(std::string_view) {
  return std::unexpected(Error{"the feed client is not available in this build"});
}
std::expected<std::int64_t, Error> read_feed_size(Response&) {
  return std::unexpected(Error{"the feed client is not available in this build"});
}
std::expected<DomainFeed, Error> read_domain_feed(Response&) {
  return std::unexpected(Error{"the feed client is not available in this build"});
}

}  // namespace dbupdate::feed
