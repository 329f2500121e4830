// SPDX-License-Identifier: Apache-2.0
#pragma once

// The time limits of one request, kept apart from the HTTP library that
// drives it: the caller says what it saw and when, and asks whether a limit
// has passed. Time is always given, never read here, so tests step it.
//
// Limits: connecting (resolving and TCP) until the TCP connect completes;
// the TLS handshake from then until the request is written; and once it is
// written, an idle limit on the answer: a server that sends nothing at all
// for that long ends the request. A slow answer that keeps sending is never
// cut.

#include <chrono>
#include <optional>

#include "base/error.h"

namespace dbupdate::feed {

struct RequestLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tls_handshake{10'000};
  std::chrono::milliseconds answer_idle{600'000};
};

class RequestWatchdog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RequestWatchdog(RequestLimits limits, bool over_tls, TimePoint started)
      : limits_(limits), over_tls_(over_tls), started_(started) {}

  // The TCP connect of the request's new connection has completed.
  void connected(TimePoint now);
  // The request has been written (on a new or a reused connection).
  void request_sent(TimePoint now);
  // Some bytes of the answer have arrived.
  void answer_bytes(TimePoint now);

  bool is_connected() const { return connected_.has_value(); }
  bool was_request_sent() const { return last_activity_.has_value(); }

  // The cause once a limit has passed at `now`: "connect timeout after N ms",
  // "TLS handshake timeout" or "the server sent nothing for <duration>".
  std::optional<base::Error> check(TimePoint now) const;

 private:
  RequestLimits limits_;
  bool over_tls_;
  TimePoint started_;
  std::optional<TimePoint> connected_;
  std::optional<TimePoint> last_activity_;  // set once the request was sent
};

}  // namespace dbupdate::feed
