// SPDX-License-Identifier: Apache-2.0
#pragma once

// The feed client: the two GET requests to the feed service and the decoding
// of their JSON answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "feed/body.h"
#include "feed/domain_feed.h"
#include "feed/transport.h"

namespace dbupdate::feed {

// The X-Identity value that names the job to the feed service, on every request.
inline constexpr std::string_view kIdentity = "tidewatch db updater via Kestrel";

// The endpoint paths, appended to the compiled-in origin.
inline constexpr std::string_view kFeedSizePath = "/v2/dbsize";
inline constexpr std::string_view kDomainFeedPath = "/v2/all";

// An answer of the feed service whose head has arrived: its status code, and
// its body still to be read.
class Response {
 public:
  virtual ~Response() = default;
  virtual long status_code() const = 0;
  // Releases the body; one not yet read to its end is dropped with its
  // connection. Safe to call twice.
  virtual void close_body() = 0;
  // Reads the body whole: the body, or the cause alone when reading it
  // failed (such as "unexpected EOF" for a body cut short). The body is the
  // caller's afterwards.
  virtual std::expected<Body, base::Error> take_body() = 0;
};

// Sends GET origin+`path` with the identity header through the process's one
// transport (made at the first request, with `limits` and the run's parsed
// trusted roots `shared_roots`), following redirects, and returns once the
// final answer's head has arrived. Fails with `Get "URL": cause` (or
// `parse "URL": reason` when the URL cannot be built).
std::expected<std::unique_ptr<Response>, base::Error> send_feed_request(const TransportLimits& limits,
                                                                        std::string_view path,
                                                                        trust::RunRoots* shared_roots = nullptr);

// Reads the body whole and decodes one JSON integer (null reads as 0).
std::expected<std::int64_t, base::Error> read_feed_size(Response& response);

// Reads the body whole and decodes one JSON array of strings.
std::expected<DomainFeed, base::Error> read_domain_feed(Response& response);

}  // namespace dbupdate::feed
