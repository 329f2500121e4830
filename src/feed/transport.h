// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTPS transport of the feed client, on libcurl: one GET request at a
// time over a connection pool that lives as long as the transport. The
// process's own transport is made in process_transport.h; tests make their
// own with their own settings.
//
// What the peer sees is fixed here: ALPN "h2" then "http/1.1"; TLS 1.2 and
// 1.3 only, verified against the system's roots or SSL_CERT_FILE and
// SSL_CERT_DIR; on HTTP/1.1 the headers Host, User-Agent, the caller's own
// headers in the caller's order, Accept-Encoding: gzip, and nothing else (on
// HTTP/2 the same after the pseudo-headers).
// Only the proxy the caller's settings choose is used: libcurl's own reading
// of the proxy variables is switched off.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "feed/body.h"
#include "feed/idle_closer.h"
#include "feed/proxy_choice.h"
#include "feed/request_watchdog.h"
#include "feed/trusted_roots.h"
#include "feed/url.h"

namespace dbupdate::feed {

// The product token sent as User-Agent: the client's name and the version
// of the protocol that the request travels on. The CONNECT request to a proxy
// is always HTTP/1.1.
inline constexpr const char* kUserAgentHttp11 = "dbupdate-http-client/1.1";
inline constexpr const char* kUserAgentHttp2 = "dbupdate-http-client/2.0";

struct TransportLimits {
  // Connecting, the TLS handshake, and the idle limit on the answer.
  RequestLimits request;
  std::chrono::seconds keepalive{30};
  // An idle pooled connection is closed after this long.
  std::chrono::milliseconds idle_close{90'000};
  long max_idle_connections = 100;
};

struct TransportSettings {
  ProxyEnvironment proxies;
  TrustedRoots roots;
  TransportLimits limits;
  // The run's parsed trusted roots, shared with the MySQL connection (see
  // RootCertificates::load), used only while the transport is made; none:
  // parsed for this transport alone.
  trust::RunRoots* shared_roots = nullptr;
};

namespace detail {
struct Transfer;
}

class Transport;

// The body of an answer whose head has arrived, still on its connection: the
// transfer goes on when the body is read. Must not outlive its transport.
class ResponseBody {
 public:
  // No body to read: read() gives an empty one.
  ResponseBody();
  ResponseBody(ResponseBody&& other) noexcept;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  // A body not read to its end is dropped: on HTTP/1.1 its connection is
  // closed, on HTTP/2 its stream reset.
  ~ResponseBody();

  // Reads the body to its end into one buffer, gzip decoded when the answer
  // said so. Fails with the cause alone: "unexpected EOF" for a body cut
  // short, the gzip decoder's texts, "response body exceeds the 1 GiB
  // limit", "the server sent nothing for 10 minutes", or the HTTP library's
  // text (a reset HTTP/2 stream); "the body was dropped for a later
  // request" when the transport has sent another request since. A second
  // read gives an empty body.
  std::expected<Body, base::Error> read();

  // Reads and drops the body when it holds at most `most` bytes, so that its
  // connection can serve the next request; a longer or broken one is dropped
  // with its connection.
  void discard(std::size_t most);

 private:
  friend class Transport;
  ResponseBody(Transport& transport, std::unique_ptr<detail::Transfer> transfer);
  void drop();

  Transport* transport_ = nullptr;
  std::unique_ptr<detail::Transfer> transfer_;
};

// The final answer to one GET, whose head has arrived; its body is still to
// be read.
struct Answer {
  long status = 0;
  long http_version = 0;                // 11 or 20
  std::optional<std::string> location;  // the first Location header, trimmed
  long new_connections = 0;             // connections opened for this request
  ResponseBody body;
};

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one GET of `url` (an absolute http or https URL) carrying
  // `headers` ("Name: value" lines, in this order) between User-Agent and
  // Accept-Encoding, and returns once the final answer's head has arrived.
  // Fails with the cause alone when no answer's head arrived: connection,
  // proxy, TLS, time limits, headers too large. The body of an earlier
  // answer that is still unread is dropped first.
  std::expected<Answer, base::Error> get(const Url& url, const std::vector<std::string>& headers);

  // Stops closing idle connections (the process's transport does so at exit,
  // before the TLS library is torn down).
  void stop_idle_closer() { idle_closer_.stop(); }

 private:
  friend class ResponseBody;
  struct Handle;

  enum class Finish { read, discard, drop };
  // How far drive() runs a transfer: until its final response head has
  // arrived, or until libcurl has ended it.
  enum class Until { final_head, ended };

  std::expected<void, base::Error> prepare_handle();
  // Runs libcurl until the transfer has ended, or sooner as `until` says.
  // The mutex is held.
  void drive(detail::Transfer& transfer, Until until);
  // Takes the body of `transfer` to its end, into its buffer or dropped
  // (when at most `most` bytes), or drops it at once; then hands the
  // connection back to the pool. The failure of a read or a discard.
  std::optional<base::Error> finish(detail::Transfer& transfer, Finish how, std::size_t most = 0);
  // Why `transfer` failed, in the order the causes arise: ours (a callback
  // or a limit), what lies on this side (memory, descriptors), a body cut
  // short, libcurl's own text; nullopt when libcurl ended it well. Takes
  // our cause out of the transfer. The mutex is held.
  std::optional<base::Error> failure_of(detail::Transfer& transfer);
  // Detaches the ended transfer from the handle. The mutex is held.
  void end(detail::Transfer& transfer);
  // end(), then lets go of the mutex (held by `lock`) and wakes the idle
  // closer, which may close the pool from then on.
  void end_and_unlock(detail::Transfer& transfer, std::unique_lock<std::mutex>& lock);

  TransportSettings settings_;
  ProxyChoice proxy_choice_;
  std::optional<RootCertificates> roots_;
  // Why no request can be sent: libcurl did not start, or the trusted roots
  // could not be read.
  std::optional<base::Error> setup_failure_;

  std::mutex mutex_;
  std::unique_ptr<Handle> handle_;  // holds the pool; null when it was closed for idleness
  detail::Transfer* active_ = nullptr;  // the answer whose body is still unread
  IdleCloser idle_closer_;              // last: its thread uses the members above
};

}  // namespace dbupdate::feed
