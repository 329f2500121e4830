#pragma once

// The HTTPS transport of the feed client, on libcurl: one GET exchange at a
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
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "feed/body.h"
#include "feed/exchange_watchdog.h"
#include "feed/idle_closer.h"
#include "feed/proxy_choice.h"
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
  ExchangeLimits exchange;
  std::chrono::seconds keepalive{30};
  // An idle pooled connection is closed after this long.
  std::chrono::milliseconds idle_close{90'000};
  long max_idle_connections = 100;
};

struct TransportSettings {
  ProxyEnvironment proxies;
  TrustedRoots roots;
  TransportLimits limits;
};

// The outcome of one exchange whose final answer's headers arrived.
struct Exchange {
  long status = 0;
  long http_version = 0;  // 11 or 20
  std::optional<std::string> location;  // the first Location header, trimmed
  Body body;                            // decoded when the answer was gzip
  // Why reading the body failed after the headers had arrived, such as
  // "unexpected EOF"; the body then holds what arrived before.
  std::optional<base::Error> body_error;
  long new_connections = 0;  // connections opened for this exchange
};

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One GET of `url` (an absolute http or https URL) carrying `headers`
  // ("Name: value" lines, in this order) between User-Agent and
  // Accept-Encoding. Fails with the cause alone when no answer's headers
  // arrived: connection, proxy, TLS, time limits, headers too large.
  std::expected<Exchange, base::Error> get(const Url& url, const std::vector<std::string>& headers);

  // Stops closing idle connections (the process's transport does so at exit,
  // before the TLS library is torn down).
  void stop_idle_closer() { idle_closer_.stop(); }

 private:
  struct Handle;

  std::expected<void, base::Error> prepare_handle();

  TransportSettings settings_;
  ProxyChoice proxy_choice_;
  std::optional<RootCertificates> roots_;

  std::mutex mutex_;
  std::unique_ptr<Handle> handle_;  // holds the pool; null when it was closed for idleness
  IdleCloser idle_closer_;          // last: its thread uses the members above
};

}  // namespace dbupdate::feed
