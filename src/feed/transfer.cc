// SPDX-License-Identifier: Apache-2.0
#include "feed/transfer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "feed/curl_options.h"
#include "feed/library_memory.h"

namespace dbupdate::feed::detail {

namespace {

using Clock = std::chrono::steady_clock;

bool is_memory_failure(unsigned long error) { return error != 0 && ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE; }

// Whether the TLS library has recorded a failed allocation on this thread
// that libcurl has not taken. libcurl reads a failed TLS read as "try
// again" when the socket's last read was, so a record buffer that could not
// be allocated would otherwise keep the transfer spinning with the answer
// unread until the idle limit.
bool tls_memory_failure_pending() {
  return is_memory_failure(ERR_peek_error()) || is_memory_failure(ERR_peek_last_error());
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->watchdog.answer_bytes(Clock::now());
  const bool was_final = transfer->head.final_head().has_value();
  if (auto taken = transfer->head.take_line(line); !taken) {
    transfer->phase.fail(std::move(taken.error()));
    return 0;
  }
  // "gzip" in any letter case is decoded here; any other coding reaches the
  // reader as it came.
  if (!was_final && transfer->head.final_head() && transfer->head.final_head()->is_gzip()) {
    transfer->decoder = std::make_unique<GzipDecoder>();
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  switch (transfer->phase.body_arrived(piece.size())) {
    case TransferPhase::Piece::hold: return CURL_WRITEFUNC_PAUSE;
    case TransferPhase::Piece::drop: return piece.size();
    case TransferPhase::Piece::refuse: return 0;
    case TransferPhase::Piece::take: break;
  }
  auto taken = transfer->decoder ? transfer->decoder->decode(piece, transfer->body) : transfer->body.append(piece);
  if (!taken) {
    transfer->phase.fail(std::move(taken.error()));
    return 0;
  }
  return piece.size();
}

// Called by libcurl about once per second and on progress: feeds the
// watchdog what can be seen of the request. The connection phase is over
// once the request could be sent. libcurl does not say when the TCP connect
// of a new connection completed (its connect time covers the handshakes
// too), so the sockets it opened are asked themselves.
int on_progress(void* user, curl_off_t, curl_off_t body_bytes, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  RequestWatchdog& watchdog = transfer->watchdog;
  if (!watchdog.was_request_sent()) {
    // Not known yet when libcurl cannot say: the connect limits go on.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
      watchdog.request_sent(now);
    }
  }
  if (!watchdog.was_request_sent() && !watchdog.is_connected()) {
    for (curl_socket_t socket : transfer->sockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        watchdog.connected(now);
        break;
      }
    }
  }
  if (body_bytes != transfer->body_bytes_seen) {
    transfer->body_bytes_seen = body_bytes;
    watchdog.answer_bytes(now);
  }
  if (auto cause = watchdog.check(now)) {
    transfer->phase.fail(std::move(*cause));
    return 1;
  }
  if (tls_memory_failure_pending()) {
    transfer->phase.fail(base::Error{"out of memory"});
    return 1;
  }
  return 0;
}

// Whether the connection of the transfer agreed on "h2" in its TLS handshake.
// A plain connection, or one that agreed on nothing, speaks HTTP/1.1.
bool negotiated_http2(CURL* curl) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return false;
  if (info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// Called once the transfer's connection is set up (new, or reused from the
// pool) and before the request is built, so the User-Agent can name the
// protocol that connection speaks. libcurl reads the header list only when it
// builds the request, after this returns.
int on_connection_ready(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  curl_slist* list = negotiated_http2(transfer->curl) ? transfer->http2_headers.get() : transfer->http1_headers.get();
  if (const CURLcode code = curl_easy_setopt(transfer->curl, CURLOPT_HTTPHEADER, list); code != CURLE_OK) {
    transfer->phase.fail(option_error(CURLOPT_HTTPHEADER, code));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Opens and closes the sockets of new connections, so that the watchdog
// can see them. `user` is the handle's current transfer, if any.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  auto* transfer = *static_cast<Transfer**>(user);
  if (transfer == nullptr) return socket;
  if (socket == CURL_SOCKET_BAD) {
    // libcurl says only that it could not connect; the reason is kept.
    transfer->socket_errno = errno;
  } else {
    transfer->sockets.push_back(socket);
  }
  return socket;
}

int on_close_socket(void* user, curl_socket_t socket) {
  auto* transfer = *static_cast<Transfer**>(user);
  if (transfer != nullptr) std::erase(transfer->sockets, socket);
  return ::close(socket);
}

}  // namespace

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::optional<base::Error> set_callbacks(CURL* curl, Transfer** current) {
  CurlOptions options(curl);
  options.set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, on_progress)
      .set(CURLOPT_PREREQFUNCTION, on_connection_ready)
      .set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket)
      .set(CURLOPT_OPENSOCKETDATA, current)
      .set(CURLOPT_CLOSESOCKETFUNCTION, on_close_socket)
      .set(CURLOPT_CLOSESOCKETDATA, current);
  return std::move(options.failure());
}

std::optional<base::Error> attach(CURL* curl, Transfer* transfer) {
  CurlOptions options(curl);
  options.set(CURLOPT_HEADERDATA, transfer)
      .set(CURLOPT_WRITEDATA, transfer)
      .set(CURLOPT_XFERINFODATA, transfer)
      .set(CURLOPT_PREREQDATA, transfer)
      .set(CURLOPT_HTTPHEADER, transfer != nullptr ? transfer->http1_headers.get() : nullptr)
      .set(CURLOPT_PROXYHEADER, transfer != nullptr ? transfer->proxy_headers.get() : nullptr);
  return std::move(options.failure());
}

std::optional<base::Error> local_cause(const Transfer& transfer, CURLcode result, std::string_view library_text) {
  if (result == CURLE_OK) return std::nullopt;
  bool memory = failed_library_allocations() != transfer.failed_allocations_before;
  // libcurl's text names an error it took from the TLS library's queue, as
  // "<library>::<reason>"; the errors left there may name the failed
  // allocation that the one taken followed from ("decode error", "internal
  // error").
  if (const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE))) {
    memory = memory || library_text.find("::" + std::string(reason)) != std::string_view::npos;
  }
  while (const unsigned long error = ERR_get_error()) memory = memory || is_memory_failure(error);
  if (memory) return base::Error{"out of memory"};
  switch (transfer.socket_errno) {
    case EMFILE:
    case ENFILE: return base::Error{"too many open files"};
    case ENOMEM:
    case ENOBUFS: return base::Error{"out of memory"};
    default: break;
  }
  // With no allocation failed, libcurl's "out of memory" is its refusal of
  // a header line beyond its own cap (some hundred KiB, far below the
  // 10 MiB of a whole head): an allocation it would not make.
  if (result == CURLE_OUT_OF_MEMORY) {
    return base::Error{"response headers too large (a header line beyond the client's limit)"};
  }
  return std::nullopt;
}

}  // namespace dbupdate::feed::detail
