// SPDX-License-Identifier: Apache-2.0
#include "feed/request_watchdog.h"

#include <string>

namespace dbupdate::feed {

namespace {

// "10 minutes", "90 seconds", "1 second", "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  const auto unit = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // Zero divides evenly by everything, so it is excluded here and ends as "0 ms". The largest unit
  // that fits exactly wins: 90'000 gives "90 seconds", 1'500 gives "1500 ms".
  if (count != 0 && count % 60'000 == 0) return unit(count / 60'000, "minute", "minutes");
  if (count != 0 && count % 1'000 == 0) return unit(count / 1'000, "second", "seconds");
  return std::to_string(count) + " ms";
}

}  // namespace

void RequestWatchdog::connected(TimePoint now) {
  // Later reports are ignored, so they cannot extend the handshake's time.
  if (!connected_) connected_ = now;
}

void RequestWatchdog::request_sent(TimePoint now) {
  // Starts the idle clock only if nothing has; answer bytes seen earlier keep their time.
  if (!last_activity_) last_activity_ = now;
}

void RequestWatchdog::answer_bytes(TimePoint now) {
  // An answer means the request went out, whether or not that was seen.
  if (!last_activity_ || now > *last_activity_) last_activity_ = now;
}

// Tests the latest phase first: once there is activity, the connect and handshake limits no longer
// apply, even if no connection was reported.
std::optional<base::Error> RequestWatchdog::check(TimePoint now) const {
  if (last_activity_) {
    // Silence of exactly the limit still passes.
    if (now - *last_activity_ > limits_.answer_idle) {
      return base::Error{"the server sent nothing for " + duration_text(limits_.answer_idle)};
    }
    return std::nullopt;
  }
  if (!connected_) {
    if (now - started_ > limits_.connect) {
      return base::Error{"connect timeout after " + std::to_string(limits_.connect.count()) + " ms"};
    }
    return std::nullopt;
  }
  // Without TLS, no limit runs between connecting and sending the request.
  if (over_tls_ && now - *connected_ > limits_.tls_handshake) return base::Error{"TLS handshake timeout"};
  return std::nullopt;
}

}  // namespace dbupdate::feed
