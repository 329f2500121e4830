#include "feed/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "feed/gzip_decoder.h"
#include "feed/response_head.h"

namespace dbupdate::feed {

namespace {

using Clock = std::chrono::steady_clock;

// TLS 1.2 at least, 1.3 at most.
constexpr long kTls12To13 = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Builds a header list; false when libcurl could not allocate.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// What one exchange's callbacks see.
struct TransferState {
  CURL* curl = nullptr;
  // The request's header lists, one per protocol: which one goes out is
  // known only once the connection is ready.
  curl_slist* http1_headers = nullptr;
  curl_slist* http2_headers = nullptr;
  Exchange* exchange = nullptr;
  ResponseHeadParser head;
  std::unique_ptr<GzipDecoder> decoder;
  std::optional<base::Error> body_error;   // set by the write callback
  std::optional<base::Error> abort_cause;  // set by the header callback or the watchdog
  ExchangeWatchdog watchdog;
  curl_off_t body_bytes_seen = 0;
  std::vector<curl_socket_t> sockets;  // opened for this exchange, still open
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  state->watchdog.answer_bytes(Clock::now());
  const bool was_final = state->head.final_head().has_value();
  if (auto taken = state->head.take_line(line); !taken) {
    state->abort_cause = std::move(taken.error());
    return 0;
  }
  if (!was_final && state->head.final_head()) {
    const ResponseHead& head = *state->head.final_head();
    state->exchange->status = head.status;
    state->exchange->location = head.location;
    // "gzip" in any letter case is decoded here; any other coding reaches
    // the caller as it came.
    if (head.is_gzip()) state->decoder = std::make_unique<GzipDecoder>();
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::string_view piece(data, size * count);
  if (state->decoder) {
    if (auto decoded = state->decoder->decode(piece, state->exchange->body); !decoded) {
      state->body_error = base::Error{decoded.error()};
      return 0;
    }
    return piece.size();
  }
  if (auto appended = state->exchange->body.append(piece); !appended) {
    state->body_error = base::Error{std::move(appended.error())};
    return 0;
  }
  return piece.size();
}

// Called by libcurl about once per second and on progress: feeds the
// watchdog what can be seen of the exchange. The connection phase is over
// once the request could be sent. libcurl does not say when the TCP connect
// of a new connection completed (its connect time covers the handshakes
// too), so the sockets it opened are asked themselves.
int on_progress(void* user, curl_off_t, curl_off_t body_bytes, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  const auto now = Clock::now();
  ExchangeWatchdog& watchdog = state->watchdog;
  if (!watchdog.was_request_sent()) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(state->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) watchdog.request_sent(now);
  }
  if (!watchdog.was_request_sent() && !watchdog.is_connected()) {
    for (curl_socket_t socket : state->sockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        watchdog.connected(now);
        break;
      }
    }
  }
  if (body_bytes != state->body_bytes_seen) {
    state->body_bytes_seen = body_bytes;
    watchdog.answer_bytes(now);
  }
  if (auto cause = watchdog.check(now)) {
    state->abort_cause = std::move(cause);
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
  auto* state = static_cast<TransferState*>(user);
  curl_slist* list = negotiated_http2(state->curl) ? state->http2_headers : state->http1_headers;
  if (curl_easy_setopt(state->curl, CURLOPT_HTTPHEADER, list) != CURLE_OK) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// Opens and closes the sockets of new connections, so that the watchdog
// can see them. `user` is the handle's current exchange, if any.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  auto* state = *static_cast<TransferState**>(user);
  if (socket != CURL_SOCKET_BAD && state != nullptr) state->sockets.push_back(socket);
  return socket;
}

int on_close_socket(void* user, curl_socket_t socket) {
  auto* state = *static_cast<TransferState**>(user);
  if (state != nullptr) std::erase(state->sockets, socket);
  return ::close(socket);
}

CURLcode add_roots_to_context(CURL*, void* ssl_context, void* user) {
  static_cast<const RootCertificates*>(user)->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context)));
  return CURLE_OK;
}

}  // namespace

struct Transport::Handle {
  CURL* curl = nullptr;
  TransferState* current = nullptr;  // the exchange in progress
  char error_text[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      proxy_choice_(settings_.proxies),
      // Cleaning up the handle closes every connection of its pool.
      idle_closer_(mutex_, settings_.limits.idle_close, [this] { handle_.reset(); }) {
  initialise_curl_once();
  if (!settings_.roots.directories.empty()) roots_ = RootCertificates::load(settings_.roots.directories);
}

Transport::~Transport() { idle_closer_.stop(); }

std::expected<void, base::Error> Transport::prepare_handle() {
  if (handle_ != nullptr) return {};
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return std::unexpected(base::Error{"out of memory"});
  CURL* curl = handle->curl;
  const TransportLimits& limits = settings_.limits;
  const auto idle_seconds = std::max<long>(1, static_cast<long>(limits.idle_close.count() / 1000));
  bool ok = true;
  const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_text));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, kTls12To13));
  set(curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, kTls12To13));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  // Only the CONNECT request to a proxy takes this one: the request's own
  // User-Agent stands in its header list, which replaces it.
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgentHttp11));
  set(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connection_ready));
  // The proxy is chosen by ProxyChoice alone: an empty exception list keeps
  // libcurl from applying NO_PROXY from the environment by rules of its own.
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
  // The body is decoded by us: gzip only, any other coding passed on.
  set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L));
  // The connect limit covers resolving and TCP; the TLS limit is checked
  // separately by the watchdog. libcurl's own limit is the sum of both, as
  // it counts them together.
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((limits.exchange.connect + limits.exchange.tls_handshake).count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive.count())));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive.count())));
  set(curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, idle_seconds));
  set(curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, limits.max_idle_connections));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &handle->current));
  set(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket));
  set(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &handle->current));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
  // The proxy's own answer to CONNECT is not the feed's answer.
  set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)));
  set(curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
  if (!settings_.roots.bundle_file.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.roots.bundle_file.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, settings_.roots.bundle_file.c_str()));
  }
  if (roots_) {
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_roots_to_context));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*roots_));
  }
  if (!ok) return std::unexpected(base::Error{"the HTTP client could not be set up"});
  handle_ = std::move(handle);
  return {};
}

std::expected<Exchange, base::Error> Transport::get(const Url& url, const std::vector<std::string>& headers) {
  // The proxy choice comes first: an unusable setting fails the request
  // before anything is sent.
  auto proxy = proxy_choice_.proxy_for(url);
  if (!proxy) return std::unexpected(std::move(proxy.error()));

  std::unique_lock lock(mutex_);
  if (auto ready = prepare_handle(); !ready) return std::unexpected(std::move(ready.error()));
  CURL* curl = handle_->curl;

  // libcurl writes Host itself, then the list below. "Accept:" removes its
  // default Accept header and "Proxy-Connection:" the one it adds on a
  // request sent to a proxy.
  const auto header_list = [&headers](Slist& list, const char* user_agent) {
    bool ok = append(list, "Accept:") && append(list, "Proxy-Connection:") &&
              append(list, std::string("User-Agent: ") + user_agent);
    for (const std::string& header : headers) ok = ok && append(list, header);
    return ok && append(list, "Accept-Encoding: gzip");
  };
  Slist http1_list;
  Slist http2_list;
  bool ok = header_list(http1_list, kUserAgentHttp11) && header_list(http2_list, kUserAgentHttp2);
  Slist proxy_list;
  ok = ok && append(proxy_list, "Proxy-Connection:");
  if (!ok) return std::unexpected(base::Error{"out of memory"});

  const std::string target = url.request_text();
  Exchange exchange;
  TransferState state{.curl = curl,
                      .http1_headers = http1_list.get(),
                      .http2_headers = http2_list.get(),
                      .exchange = &exchange,
                      .head = ResponseHeadParser(),
                      .decoder = nullptr,
                      .body_error = std::nullopt,
                      .abort_cause = std::nullopt,
                      .watchdog = ExchangeWatchdog(settings_.limits.exchange, url.scheme == "https", Clock::now()),
                      .body_bytes_seen = 0,
                      .sockets = {}};
  handle_->error_text[0] = '\0';

  std::string proxy_address;
  if (*proxy) proxy_address = (*proxy)->transport_address();
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, http1_list.get());
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &state);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxy_list.get());
  // An empty proxy address means a direct connection, whatever libcurl
  // would read from the environment itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_address.c_str());
  const bool credentials = *proxy && (*proxy)->has_credentials;
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, credentials ? (*proxy)->username.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, credentials ? (*proxy)->password.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);

  handle_->current = &state;
  const CURLcode result = curl_easy_perform(curl);
  handle_->current = nullptr;

  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  exchange.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &exchange.new_connections);
  const std::string error_text = handle_->error_text[0] != '\0' ? handle_->error_text : curl_easy_strerror(result);
  // The lists and the state die with this call: leave no pointers to them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  idle_closer_.used(Clock::now());
  lock.unlock();
  idle_closer_.wake();

  const bool headers_done = state.head.final_head().has_value();
  if (state.abort_cause) {
    // A limit that passed during the body fails the read, not the request.
    if (!headers_done) return std::unexpected(std::move(*state.abort_cause));
    exchange.body_error = std::move(state.abort_cause);
    return exchange;
  }
  if (!headers_done) {
    if (result == CURLE_OK) return std::unexpected(base::Error{"malformed HTTP response"});
    // libcurl refuses a header line beyond its own cap (some hundred KiB,
    // far below the 10 MiB of a whole head) as an allocation it would not
    // make, and reports it as out of memory; while the head is read, that
    // line buffer is the one allocation that can grow large.
    if (result == CURLE_OUT_OF_MEMORY) {
      return std::unexpected(base::Error{"response headers too large (a header line beyond the client's limit)"});
    }
    return std::unexpected(base::Error{error_text});
  }
  if (result != CURLE_OK) {
    if (state.body_error) {
      exchange.body_error = std::move(state.body_error);
    } else if (result == CURLE_PARTIAL_FILE) {
      exchange.body_error = base::Error{"unexpected EOF"};
    } else {
      exchange.body_error = base::Error{error_text};
    }
  } else if (state.decoder) {
    if (auto finished = state.decoder->finish(); !finished) exchange.body_error = base::Error{finished.error()};
  }
  return exchange;
}

}  // namespace dbupdate::feed
