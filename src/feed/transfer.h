// SPDX-License-Identifier: Apache-2.0
#pragma once

// One GET request on the transport's libcurl handle, as its callbacks see
// it: its phase (transfer_phase.h), the response head as it arrives, the
// body as it is read (decoding gzip), the time limits, the sockets opened
// for it. Used by transport.cc only.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "feed/body.h"
#include "feed/gzip_decoder.h"
#include "feed/request_watchdog.h"
#include "feed/response_head.h"
#include "feed/transfer_phase.h"

namespace dbupdate::feed::detail {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends `line` to a header list; false when libcurl could not allocate.
bool append(Slist& list, const std::string& line);

struct Transfer {
  Transfer(CURL* handle, RequestWatchdog limits) : curl(handle), watchdog(limits) {}

  CURL* curl;
  // The request's header lists, one per protocol: which one goes out is
  // known only once the connection is ready. Both live as long as the
  // transfer, which libcurl may read them in.
  Slist http1_headers;
  Slist http2_headers;
  Slist proxy_headers;

  TransferPhase phase;
  ResponseHeadParser head;
  std::unique_ptr<GzipDecoder> decoder;  // set when the final head says gzip
  Body body;
  RequestWatchdog watchdog;
  curl_off_t body_bytes_seen = 0;
  std::vector<curl_socket_t> sockets;  // opened for this request, still open
  int socket_errno = 0;                // why the last socket could not be opened
  std::uint64_t failed_allocations_before = 0;  // libcurl's, when the request started
};

// Sets the callbacks of a new handle. `current` is where they find the
// transfer in progress, if any, when libcurl opens or closes a socket.
std::optional<base::Error> set_callbacks(CURL* curl, Transfer** current);

// Points the per-transfer callbacks at `transfer`, or at nothing. On a
// refusal some may still point at the previous one: the handle must not run
// again.
std::optional<base::Error> attach(CURL* curl, Transfer* transfer);

// Why a transfer failed with libcurl's `result` and `library_text`, when
// that text would not say it: "out of memory" (one of its or the TLS library's
// allocations failed), "too many open files", or "response headers too
// large (a header line beyond the client's limit)"; nullopt when libcurl's
// text says it. Takes the TLS library's pending errors off this thread's
// queue.
std::optional<base::Error> local_cause(const Transfer& transfer, CURLcode result, std::string_view library_text);

}  // namespace dbupdate::feed::detail
