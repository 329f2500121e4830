#pragma once

// The HTTPS transport of the feed client, on libcurl: one GET exchange at a
// time over a connection pool that lives as long as the transport. The
// process has one transport (Transport::process()); tests make their own
// with their own settings.
//
// What the peer sees is fixed here: ALPN "h2" then "http/1.1"; TLS 1.2 and
// 1.3 only, verified against the system's roots or SSL_CERT_FILE and
// SSL_CERT_DIR; on HTTP/1.1 the headers Host, User-Agent, the caller's own
// headers in the caller's order, Accept-Encoding: gzip, and nothing else.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed/body.h"
#include "feed/proxy_choice.h"
#include "feed/url.h"

namespace dbupdate::feed {

// The product token sent as User-Agent, on both protocols.
inline constexpr const char* kUserAgent = "dbupdate-http-client/1.1";

struct TransportLimits {
  // Resolving and connecting to the host (or the proxy).
  std::chrono::milliseconds connect{30'000};
  // The TLS handshake, counted from the end of the TCP connect.
  std::chrono::milliseconds tls_handshake{10'000};
  std::chrono::seconds keepalive{30};
  // An idle pooled connection is closed after this long.
  std::chrono::milliseconds idle_close{90'000};
  long max_idle_connections = 100;
};

// The trusted roots: the system's, or SSL_CERT_FILE (one bundle file used
// instead of the system bundle) and SSL_CERT_DIR (colon-separated
// directories of single certificates used instead of the system's).
struct TrustedRoots {
  std::string bundle_file;
  std::vector<std::string> directories;

  static TrustedRoots from_process();
};

struct TransportSettings {
  ProxyEnvironment proxies;
  TrustedRoots roots;
  TransportLimits limits;

  static TransportSettings from_process();
};

// The outcome of one exchange whose final answer's headers arrived.
struct Exchange {
  long status = 0;
  long http_version = 0;  // 11 or 20
  std::optional<std::string> location;  // the first Location header, trimmed
  Body body;                            // decoded when the answer was gzip
  // Why reading the body failed after the headers had arrived, such as
  // "unexpected EOF"; the body then holds what arrived before.
  std::optional<std::string> body_error;
  long new_connections = 0;  // connections opened for this exchange
};

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process's transport, made at the first call with the settings that
  // the environment holds at that moment; it lives until the process exits.
  static Transport& process();

  // One GET of `url` (an absolute http or https URL) carrying `headers`
  // ("Name: value" lines, in this order) between User-Agent and
  // Accept-Encoding. Fails with the cause alone when no answer's headers
  // arrived: connection, proxy, TLS, time limits.
  std::expected<Exchange, std::string> get(const Url& url, const std::vector<std::string>& headers);

 private:
  class Roots;
  struct Handle;

  std::expected<void, std::string> prepare_handle();
  void close_idle_connections_when_due();
  void stop_idle_closer();

  TransportSettings settings_;
  ProxyChoice proxy_choice_;
  std::unique_ptr<Roots> roots_;

  std::mutex mutex_;
  std::condition_variable idle_changed_;
  std::unique_ptr<Handle> handle_;  // holds the pool; null when it was closed for idleness
  std::chrono::steady_clock::time_point last_used_;
  bool stopping_ = false;
  std::thread idle_closer_;
};

}  // namespace dbupdate::feed
