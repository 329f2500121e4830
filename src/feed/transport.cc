// SPDX-License-Identifier: Apache-2.0
#include "feed/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "feed/transfer.h"

namespace dbupdate::feed {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Transfer;

// TLS 1.2 at least, 1.3 at most.
constexpr long kTls12To13 = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

// The longest wait for socket activity before libcurl is run again: its
// progress callback, which checks the time limits, runs at least this often.
constexpr int kPollMilliseconds = 1000;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode add_roots_to_context(CURL*, void* ssl_context, void* user) {
  static_cast<const RootCertificates*>(user)->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context)));
  return CURLE_OK;
}

}  // namespace

// The pool: a multi handle holds the connections between exchanges, and the
// one easy handle runs each exchange on it in turn.
struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  Transfer* current = nullptr;  // the exchange in progress
  char error_text[CURL_ERROR_SIZE] = {};
  ~Handle() {
    // The easy handle was taken out of the multi handle when its last
    // exchange ended; cleaning up the multi handle closes every connection.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

ResponseBody::ResponseBody() = default;

ResponseBody::ResponseBody(Transport& transport, std::unique_ptr<detail::Transfer> transfer)
    : transport_(&transport), transfer_(std::move(transfer)) {}

ResponseBody::ResponseBody(ResponseBody&& other) noexcept
    : transport_(std::exchange(other.transport_, nullptr)), transfer_(std::move(other.transfer_)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    drop();
    transport_ = std::exchange(other.transport_, nullptr);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ResponseBody::~ResponseBody() { drop(); }

std::expected<Body, base::Error> ResponseBody::read() {
  if (transfer_ == nullptr) return Body();
  transfer_->mode = Transfer::Mode::read;
  auto failed = transport_->finish(*transfer_, /*drop=*/false);
  const std::unique_ptr<Transfer> transfer = std::move(transfer_);
  transport_ = nullptr;
  if (failed) return std::unexpected(std::move(*failed));
  return std::move(transfer->body);
}

void ResponseBody::discard(std::size_t most) {
  if (transfer_ == nullptr) return;
  transfer_->mode = Transfer::Mode::discard;
  transfer_->discard_left = most;
  (void)transport_->finish(*transfer_, /*drop=*/false);
  transfer_.reset();
  transport_ = nullptr;
}

void ResponseBody::drop() {
  if (transfer_ == nullptr) return;
  (void)transport_->finish(*transfer_, /*drop=*/true);
  transfer_.reset();
  transport_ = nullptr;
}

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      proxy_choice_(settings_.proxies),
      idle_closer_(mutex_, settings_.limits.idle_close, [this] { handle_.reset(); }) {
  initialise_curl_once();
  if (!settings_.roots.directories.empty()) roots_ = RootCertificates::load(settings_.roots.directories);
}

Transport::~Transport() { idle_closer_.stop(); }

std::expected<void, base::Error> Transport::prepare_handle() {
  if (handle_ != nullptr) return {};
  auto handle = std::make_unique<Handle>();
  handle->multi = curl_multi_init();
  handle->curl = curl_easy_init();
  if (handle->multi == nullptr || handle->curl == nullptr) return std::unexpected(base::Error{"out of memory"});
  CURL* curl = handle->curl;
  const TransportLimits& limits = settings_.limits;
  const auto idle_seconds = std::max<long>(1, static_cast<long>(limits.idle_close.count() / 1000));
  bool ok = curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, limits.max_idle_connections) == CURLM_OK;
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
  ok = ok && detail::set_callbacks(curl, &handle->current);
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
  // One exchange at a time runs on the handle: a body still unread is dropped.
  if (active_ != nullptr) end(*active_);
  if (auto ready = prepare_handle(); !ready) return std::unexpected(std::move(ready.error()));
  CURL* curl = handle_->curl;

  auto transfer = std::make_unique<Transfer>(
      curl, ExchangeWatchdog(settings_.limits.exchange, url.scheme == "https", Clock::now()));
  // libcurl writes Host itself, then the list below. "Accept:" removes its
  // default Accept header and "Proxy-Connection:" the one it adds on a
  // request sent to a proxy.
  const auto header_list = [&headers](detail::Slist& list, const char* user_agent) {
    bool ok = detail::append(list, "Accept:") && detail::append(list, "Proxy-Connection:") &&
              detail::append(list, std::string("User-Agent: ") + user_agent);
    for (const std::string& header : headers) ok = ok && detail::append(list, header);
    return ok && detail::append(list, "Accept-Encoding: gzip");
  };
  if (!header_list(transfer->http1_headers, kUserAgentHttp11) ||
      !header_list(transfer->http2_headers, kUserAgentHttp2) ||
      !detail::append(transfer->proxy_headers, "Proxy-Connection:")) {
    return std::unexpected(base::Error{"out of memory"});
  }

  const std::string target = url.request_text();
  std::string proxy_address;
  if (*proxy) proxy_address = (*proxy)->transport_address();
  handle_->error_text[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // An empty proxy address means a direct connection, whatever libcurl
  // would read from the environment itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_address.c_str());
  const bool credentials = *proxy && (*proxy)->has_credentials;
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, credentials ? (*proxy)->username.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, credentials ? (*proxy)->password.c_str() : nullptr);
  detail::attach(curl, transfer.get());
  handle_->current = transfer.get();
  // Nothing is idle while the exchange runs: the pool is not closed under it.
  idle_closer_.in_use();
  if (curl_multi_add_handle(handle_->multi, curl) != CURLM_OK) {
    end(*transfer);
    lock.unlock();
    idle_closer_.wake();
    return std::unexpected(base::Error{"the HTTP client could not be set up"});
  }
  drive(*transfer, /*until_head=*/true);

  const auto& head = transfer->head.final_head();
  if (!head) {
    const CURLcode result = transfer->result;
    const std::string error_text = handle_->error_text[0] != '\0' ? handle_->error_text : curl_easy_strerror(result);
    end(*transfer);
    lock.unlock();
    idle_closer_.wake();
    if (transfer->abort_cause) return std::unexpected(std::move(*transfer->abort_cause));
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

  Exchange exchange;
  exchange.status = head->status;
  exchange.location = head->location;
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  exchange.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &exchange.new_connections);
  active_ = transfer.get();
  exchange.body = ResponseBody(*this, std::move(transfer));
  return exchange;
}

void Transport::drive(Transfer& transfer, bool until_head) {
  CURLM* multi = handle_->multi;
  while (!transfer.done && !(until_head && transfer.head.final_head())) {
    int running = 0;
    CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      transfer.done = true;
      transfer.result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
      std::snprintf(handle_->error_text, sizeof handle_->error_text, "%s", curl_multi_strerror(code));
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.curl) {
        transfer.done = true;
        transfer.result = message->data.result;
      }
    }
  }
}

std::optional<base::Error> Transport::finish(Transfer& transfer, bool drop) {
  std::unique_lock lock(mutex_);
  if (transfer.ended) {
    if (drop) return std::nullopt;
    return base::Error{"the body was dropped for a later request"};
  }
  if (!drop && !transfer.done) {
    // The time between the head and the read was the reader's, not the
    // server's silence.
    transfer.watchdog.answer_bytes(Clock::now());
    if (transfer.paused) {
      // libcurl hands over the bytes it kept before it returns.
      transfer.paused = false;
      if (const CURLcode resumed = curl_easy_pause(transfer.curl, CURLPAUSE_CONT); resumed != CURLE_OK) {
        transfer.done = true;
        transfer.result = resumed;
      }
    }
    if (!transfer.done) drive(transfer, /*until_head=*/false);
  }

  std::optional<base::Error> failed;
  if (drop) {
    // Taken out unfinished, the transfer leaves no connection behind that
    // could still carry its bytes.
  } else if (transfer.abort_cause) {
    // A limit that passed during the body fails the read.
    failed = std::move(transfer.abort_cause);
  } else if (transfer.result != CURLE_OK) {
    if (transfer.body_error) {
      failed = std::move(transfer.body_error);
    } else if (transfer.result == CURLE_PARTIAL_FILE) {
      failed = base::Error{"unexpected EOF"};
    } else {
      failed = base::Error{handle_->error_text[0] != '\0' ? handle_->error_text : curl_easy_strerror(transfer.result)};
    }
  } else if (transfer.decoder) {
    if (auto finished = transfer.decoder->finish(); !finished) failed = base::Error{finished.error()};
  }
  end(transfer);
  lock.unlock();
  idle_closer_.wake();
  return failed;
}

void Transport::end(Transfer& transfer) {
  curl_multi_remove_handle(handle_->multi, transfer.curl);
  detail::attach(transfer.curl, nullptr);
  handle_->current = nullptr;
  transfer.ended = true;
  if (active_ == &transfer) active_ = nullptr;
  idle_closer_.used(Clock::now());
}

}  // namespace dbupdate::feed
