// SPDX-License-Identifier: Apache-2.0
#include "feed/feed_client.h"

#include <string>
#include <utility>

#include "feed/json_reader.h"
#include "feed/process_transport.h"
#include "feed/redirect_loop.h"

namespace dbupdate::feed {

namespace {

// The feed service's origin, fixed when the job is built.
constexpr std::string_view kFeedOrigin = DBUPDATE_FEED_ORIGIN;

// The answer's head has arrived; its body is read when it is taken.
class FeedResponse final : public Response {
 public:
  explicit FeedResponse(Answer answer) : status_(answer.status), body_(std::move(answer.body)) {}

  long status_code() const override { return status_; }
  // Only the body is replaced by an empty one, so status_code() still answers afterwards.
  void close_body() override { body_ = ResponseBody(); }
  std::expected<Body, base::Error> take_body() override { return body_.read(); }

 private:
  long status_;
  ResponseBody body_;
};

}  // namespace

std::expected<std::unique_ptr<Response>, base::Error> send_feed_request(const TransportLimits& limits,
                                                                        std::string_view path,
                                                                        trust::RunRoots* shared_roots) {
  const std::string url = std::string(kFeedOrigin) + std::string(path);
  auto answer = get_following_redirects(process_transport(limits, shared_roots), url, kIdentity);
  if (!answer) return std::unexpected(answer.error());
  return std::make_unique<FeedResponse>(std::move(*answer));
}

// Does not look at the status, so a caller that cares must ask status_code() itself; a failed read
// returns its own cause without reaching the decoder.
std::expected<std::int64_t, base::Error> read_feed_size(Response& response) {
  auto body = response.take_body();
  if (!body) return std::unexpected(body.error());
  return decode_feed_size(body->view());
}

std::expected<DomainFeed, base::Error> read_domain_feed(Response& response) {
  auto body = response.take_body();
  if (!body) return std::unexpected(body.error());
  // Moved rather than viewed: the list's entries are offsets into this body, so the list must own
  // it beyond this call.
  return decode_domain_feed(std::move(*body));
}

}  // namespace dbupdate::feed
