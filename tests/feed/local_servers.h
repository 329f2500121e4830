// SPDX-License-Identifier: Apache-2.0
#pragma once

// The local feed servers and CONNECT proxy of tests/fixtures/feed/serve.py,
// run as a child process for one test: started with a plan (JSON), stopped
// when the object goes.

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dbupdate::feed::testing {

struct RecordedRequest {
  int connection = 0;
  std::string protocol;      // "http/1.1", "h2", "plain" or "proxy"
  std::string request_line;  // "GET /x HTTP/1.1"; on h2 "GET /x"
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string head;  // the request head's bytes as received, on HTTP/1.1

  std::vector<std::string> header_names() const;
  std::string header(std::string_view name) const;  // empty when absent
};

class LocalServers {
 public:
  // Starts the servers; fails the test (and returns null) when they do not come up.
  static std::unique_ptr<LocalServers> start(const std::string& plan_json);
  ~LocalServers();

  int h1 = 0;      // TLS, http/1.1 only
  int h2 = 0;      // TLS, h2 then http/1.1
  int plain = 0;   // no TLS
  // CONNECT proxy: feed/mirror.tidewatch.example:443 -> h1, feed.tidewatch.example:8443 -> h2
  int proxy = 0;
  int silent = 0;  // accepts and never speaks
  int wrong = 0;   // TLS with a certificate for another host

  // What the feed servers (all of them) and the proxy received, in order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> proxy_requests() const;
  // Whether the connection `number` of server `name` ("h1", "h2", "plain")
  // has ended, waiting up to `seconds` for it.
  bool connection_closed(const std::string& name, int number, double seconds) const;
  // Lets the bodies held at `gate` (the reply option "hold") go.
  void release(const std::string& gate) const;
  // Whether a body held at `gate` has started to go out.
  bool body_sent(const std::string& gate) const;

 private:
  LocalServers() = default;
  std::vector<RecordedRequest> read(const std::string& prefix) const;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string dir_;
};

// The test CA's directory (made by the feed_certs fixture).
std::string cert_dir();
std::string test_ca_file();

}  // namespace dbupdate::feed::testing
