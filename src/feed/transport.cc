// SPDX-License-Identifier: Apache-2.0
#include "feed/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "feed/curl_options.h"
#include "feed/library_memory.h"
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

// The cause when libcurl could not start.
std::optional<base::Error> curl_start_failure() {
  const CURLcode code = start_curl_once();
  if (code == CURLE_OK) return std::nullopt;
  if (code == CURLE_OUT_OF_MEMORY) return base::Error{"out of memory"};
  return base::Error{std::string("the HTTP client could not start: ") + curl_easy_strerror(code)};
}

CURLcode add_roots_to_context(CURL*, void* ssl_context, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || !static_cast<const RootCertificates*>(user)->add_to(store)) return CURLE_OUT_OF_MEMORY;
  return CURLE_OK;
}

}  // namespace

// The pool: a multi handle holds the connections between requests, and the
// one easy handle runs each request on it in turn.
struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  Transfer* current = nullptr;  // the request in progress
  char error_text[CURL_ERROR_SIZE] = {};
  ~Handle() {
    // The easy handle was taken out of the multi handle when its last
    // request ended; cleaning up the multi handle closes every connection.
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
  auto failed = transport_->finish(*transfer_, Transport::Finish::read);
  const std::unique_ptr<Transfer> transfer = std::move(transfer_);
  transport_ = nullptr;
  if (failed) return std::unexpected(std::move(*failed));
  return std::move(transfer->body);
}

void ResponseBody::discard(std::size_t most) {
  if (transfer_ == nullptr) return;
  (void)transport_->finish(*transfer_, Transport::Finish::discard, most);
  transfer_.reset();
  transport_ = nullptr;
}

void ResponseBody::drop() {
  if (transfer_ == nullptr) return;
  (void)transport_->finish(*transfer_, Transport::Finish::drop);
  transfer_.reset();
  transport_ = nullptr;
}

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      proxy_choice_(settings_.proxies),
      idle_closer_(mutex_, settings_.limits.idle_close, [this] { handle_.reset(); }) {
  if (!idle_closer_.started()) {
    setup_failure_ = base::Error{"out of memory or threads (no thread could be started to close idle connections)"};
    return;
  }
  if (auto failed = curl_start_failure()) {
    setup_failure_ = std::move(failed);
    return;
  }
  if (!settings_.roots.bundle_file.empty() || !settings_.roots.directories.empty()) {
    auto roots = RootCertificates::load(settings_.roots, settings_.shared_roots);
    if (!roots) {
      setup_failure_ = std::move(roots.error());
      return;
    }
    roots_ = std::move(*roots);
  }
}

Transport::~Transport() { idle_closer_.stop(); }

std::expected<void, base::Error> Transport::prepare_handle() {
  if (handle_ != nullptr) return {};
  auto handle = std::make_unique<Handle>();
  errno = 0;
  handle->multi = curl_multi_init();
  handle->curl = curl_easy_init();
  if (handle->multi == nullptr || handle->curl == nullptr) {
    // The multi handle's wake-up pair is the one descriptor made here.
    if (errno == EMFILE || errno == ENFILE) return std::unexpected(base::Error{"too many open files"});
    return std::unexpected(base::Error{"out of memory"});
  }
  CURL* curl = handle->curl;
  const TransportLimits& limits = settings_.limits;
  const auto idle_seconds = std::max<long>(1, static_cast<long>(limits.idle_close.count() / 1000));
  if (const CURLMcode code = curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, limits.max_idle_connections);
      code != CURLM_OK) {
    return std::unexpected(detail::multi_option_error("CURLMOPT_MAXCONNECTS", code));
  }
  detail::CurlOptions options(curl);
  options.set(CURLOPT_ERRORBUFFER, handle->error_text)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_SSL_ENABLE_ALPN, 1L)
      .set(CURLOPT_SSLVERSION, kTls12To13)
      .set(CURLOPT_PROXY_SSLVERSION, kTls12To13)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      // Only the CONNECT request to a proxy takes this one: the request's own
      // User-Agent stands in its header list, which replaces it.
      .set(CURLOPT_USERAGENT, kUserAgentHttp11)
      // The proxy is chosen by ProxyChoice alone: an empty exception list
      // keeps libcurl from applying NO_PROXY from the environment by rules
      // of its own.
      .set(CURLOPT_NOPROXY, "")
      // The body is decoded by us: gzip only, any other coding passed on.
      .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
      .set(CURLOPT_HTTP_TRANSFER_DECODING, 1L)
      // The connect limit covers resolving and TCP; the TLS limit is checked
      // separately by the watchdog. libcurl's own limit is the sum of both,
      // as it counts them together.
      .set(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>((limits.request.connect + limits.request.tls_handshake).count()))
      .set(CURLOPT_TIMEOUT_MS, 0L)
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive.count()))
      .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive.count()))
      .set(CURLOPT_MAXAGE_CONN, idle_seconds)
      .set(CURLOPT_MAXCONNECTS, limits.max_idle_connections)
      // The proxy's own answer to CONNECT is not the feed's answer.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE))
      .set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  if (!settings_.roots.bundle_file.empty()) {
    // The bundle's certificates come with the others below; libcurl reads
    // no file of its own for them.
    options.set(CURLOPT_CAINFO, nullptr).set(CURLOPT_PROXY_CAINFO, nullptr);
  }
  if (!settings_.roots.directories.empty()) {
    options.set(CURLOPT_CAPATH, nullptr).set(CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (roots_) {
    options.set(CURLOPT_SSL_CTX_FUNCTION, add_roots_to_context).set(CURLOPT_SSL_CTX_DATA, &*roots_);
  }
  if (options.failure()) return std::unexpected(std::move(*options.failure()));
  if (auto failed = detail::set_callbacks(curl, &handle->current)) return std::unexpected(std::move(*failed));
  handle_ = std::move(handle);
  return {};
}

std::expected<Answer, base::Error> Transport::get(const Url& url, const std::vector<std::string>& headers) {
  // The proxy choice comes first: an unusable setting fails the request
  // before anything is sent.
  auto proxy = proxy_choice_.proxy_for(url);
  if (!proxy) return std::unexpected(std::move(proxy.error()));

  if (setup_failure_) return std::unexpected(*setup_failure_);

  std::unique_lock lock(mutex_);
  // One request at a time runs on the handle: a body still unread is dropped.
  if (active_ != nullptr) end(*active_);
  if (auto ready = prepare_handle(); !ready) return std::unexpected(std::move(ready.error()));
  CURL* curl = handle_->curl;

  auto transfer = std::make_unique<Transfer>(
      curl, RequestWatchdog(settings_.limits.request, url.scheme == "https", Clock::now()));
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
  handle_->error_text[0] = '\0';
  const detail::ProxyOptions proxy_options = detail::ProxyOptions::from(*proxy);
  detail::CurlOptions options(curl);
  options.set(CURLOPT_URL, target.c_str()).set(proxy_options);
  if (options.failure()) {
    // The handle holds a mixture of this request's options and the last
    // one's: it goes, with its pool.
    handle_.reset();
    return std::unexpected(std::move(*options.failure()));
  }
  if (auto failed = detail::attach(curl, transfer.get())) {
    handle_.reset();
    return std::unexpected(std::move(*failed));
  }
  handle_->current = transfer.get();
  // Nothing is idle while the request runs: the pool is not closed under it.
  idle_closer_.in_use();
  // What the TLS library records from here on belongs to this request.
  ERR_clear_error();
  transfer->failed_allocations_before = failed_library_allocations();
  if (const CURLMcode added = curl_multi_add_handle(handle_->multi, curl); added != CURLM_OK) {
    end_and_unlock(*transfer, lock);
    if (added == CURLM_OUT_OF_MEMORY) return std::unexpected(base::Error{"out of memory"});
    return std::unexpected(
        base::Error{std::string("the HTTP client could not start the request: ") + curl_multi_strerror(added)});
  }
  drive(*transfer, Until::final_head);

  const auto& head = transfer->head.final_head();
  if (!head) {
    std::optional<base::Error> failed = failure_of(*transfer);
    end_and_unlock(*transfer, lock);
    // libcurl ended the transfer well, but no head of a final answer came.
    if (!failed) return std::unexpected(base::Error{"malformed HTTP response"});
    return std::unexpected(std::move(*failed));
  }

  Answer answer;
  answer.status = head->status;
  answer.location = head->location;
  long version = 0;
  if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &answer.new_connections) != CURLE_OK) {
    end_and_unlock(*transfer, lock);
    return std::unexpected(base::Error{"the HTTP client could not say how the answer came"});
  }
  answer.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  active_ = transfer.get();
  answer.body = ResponseBody(*this, std::move(transfer));
  return answer;
}

void Transport::drive(Transfer& transfer, Until until) {
  CURLM* multi = handle_->multi;
  while (transfer.phase.running() && !(until == Until::final_head && transfer.head.final_head())) {
    int running = 0;
    CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      transfer.phase.end(code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR);
      std::snprintf(handle_->error_text, sizeof handle_->error_text, "%s", curl_multi_strerror(code));
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.curl)
        transfer.phase.end(message->data.result);
    }
  }
}

std::optional<base::Error> Transport::failure_of(Transfer& transfer) {
  if (auto cause = transfer.phase.take_cause()) return cause;
  const CURLcode result = transfer.phase.result();
  if (result == CURLE_OK) return std::nullopt;
  const std::string error_text = handle_->error_text[0] != '\0' ? handle_->error_text : curl_easy_strerror(result);
  // Out of memory, out of descriptors, or a header line beyond libcurl's
  // own cap (some hundred KiB, far below the 10 MiB of a whole head), which
  // it reports as an allocation it would not make.
  if (auto local = detail::local_cause(transfer, result, error_text)) return local;
  if (result == CURLE_PARTIAL_FILE) return base::Error{"unexpected EOF"};
  return base::Error{error_text};
}

std::optional<base::Error> Transport::finish(Transfer& transfer, Finish how, std::size_t most) {
  std::unique_lock lock(mutex_);
  TransferPhase& phase = transfer.phase;
  if (phase.phase() == TransferPhase::Phase::detached) {
    if (how == Finish::drop) return std::nullopt;
    return base::Error{"the body was dropped for a later request"};
  }
  // Dropped unfinished, the transfer leaves no connection behind that could
  // still carry its bytes.
  std::optional<base::Error> failed;
  if (how != Finish::drop) {
    if (phase.running()) {
      // The time between the head and the read was the reader's, not the
      // server's silence.
      transfer.watchdog.answer_bytes(Clock::now());
      const bool held = how == Finish::read ? phase.read() : phase.discard(most);
      // libcurl hands over the bytes it kept before it returns.
      if (held) {
        if (const CURLcode resumed = curl_easy_pause(transfer.curl, CURLPAUSE_CONT); resumed != CURLE_OK) {
          phase.end(resumed);
        }
      }
      if (phase.running()) drive(transfer, Until::ended);
    }
    // A limit that passed during the body fails the read too.
    failed = failure_of(transfer);
    if (!failed && transfer.decoder) {
      if (auto finished = transfer.decoder->finish(); !finished) failed = std::move(finished.error());
    }
  }
  end_and_unlock(transfer, lock);
  return failed;
}

void Transport::end_and_unlock(Transfer& transfer, std::unique_lock<std::mutex>& lock) {
  end(transfer);
  lock.unlock();
  idle_closer_.wake();
}

void Transport::end(Transfer& transfer) {
  transfer.phase.detach();
  if (active_ == &transfer) active_ = nullptr;
  if (handle_ == nullptr) return;
  const bool removed = curl_multi_remove_handle(handle_->multi, transfer.curl) == CURLM_OK;
  const bool detached = !detail::attach(transfer.curl, nullptr);
  handle_->current = nullptr;
  if (!removed || !detached) {
    // The handle may still point at the transfer, which is about to go:
    // it goes first, with its pool.
    handle_.reset();
    return;
  }
  idle_closer_.used(Clock::now());
}

}  // namespace dbupdate::feed
