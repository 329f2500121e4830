#include "feed/transport.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ascii.h"
#include "feed/gzip_decoder.h"

namespace dbupdate::feed {

namespace {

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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string> split_colon_list(const char* value) {
  std::vector<std::string> parts;
  if (value == nullptr || *value == '\0') return parts;
  std::string_view rest = value;
  while (true) {
    const std::size_t colon = rest.find(':');
    if (colon != 0 && !rest.empty()) parts.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return parts;
}

// What one exchange's callbacks see.
struct TransferState {
  CURL* curl = nullptr;
  Exchange* exchange = nullptr;
  bool final_headers_done = false;
  long block_status = 0;
  bool gzip = false;
  std::optional<std::string> content_encoding;
  std::optional<std::string> location;
  std::unique_ptr<GzipDecoder> decoder;
  std::optional<std::string> body_error;   // set by the write callback
  std::optional<std::string> abort_cause;  // set by the time-limit watchdog
  bool over_tls = false;
  std::vector<curl_socket_t> sockets;  // opened for this exchange, still open
  std::optional<std::chrono::steady_clock::time_point> connected;
  std::chrono::steady_clock::time_point started;
  const TransportLimits* limits = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer's fields must not leak into the
    // final one.
    state->content_encoding.reset();
    state->location.reset();
    state->block_status = 0;
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) state->block_status = std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (state->block_status >= 200 && !state->final_headers_done) {
      state->final_headers_done = true;
      state->exchange->status = state->block_status;
      state->exchange->location = state->location;
      // "gzip" in any letter case is decoded here; any other coding reaches
      // the caller as it came.
      if (state->content_encoding && base::ascii_equal_ignoring_case(*state->content_encoding, "gzip")) {
        state->decoder = std::make_unique<GzipDecoder>();
      }
    }
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (base::ascii_equal_ignoring_case(name, "location") && !state->location) state->location = std::string(value);
  if (base::ascii_equal_ignoring_case(name, "content-encoding") && !state->content_encoding) {
    state->content_encoding = std::string(value);
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::string_view piece(data, size * count);
  if (state->decoder) {
    if (auto decoded = state->decoder->decode(piece, state->exchange->body); !decoded) {
      state->body_error = decoded.error();
      return 0;
    }
    return piece.size();
  }
  try {
    state->exchange->body.append(piece);
  } catch (const std::bad_alloc&) {
    state->body_error = "out of memory";
    return 0;
  }
  return piece.size();
}

// Enforces the connect limit and the separate TLS-handshake limit, which
// libcurl would otherwise count as one. Called about once per second and on
// progress; the connection phase is over once the request could be sent.
// libcurl does not say when the TCP connect of a new connection completed
// (its connect time covers the handshakes too), so the sockets it opened are
// asked themselves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(state->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0 || state->final_headers_done) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!state->connected) {
    for (curl_socket_t socket : state->sockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        state->connected = now;
        break;
      }
    }
  }
  if (!state->connected) {
    if (now - state->started > state->limits->connect) {
      state->abort_cause = "connect timeout after " + std::to_string(state->limits->connect.count()) + " ms";
      return 1;
    }
    return 0;
  }
  if (state->over_tls && now - *state->connected > state->limits->tls_handshake) {
    state->abort_cause = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

// Opens and closes the sockets of new connections, so that the watchdog
// above can see them. `user` is the handle's current exchange, if any.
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

}  // namespace

TrustedRoots TrustedRoots::from_process() {
  TrustedRoots roots;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) roots.bundle_file = file;
  roots.directories = split_colon_list(std::getenv("SSL_CERT_DIR"));
  return roots;
}

TransportSettings TransportSettings::from_process() {
  return TransportSettings{ProxyEnvironment::from_process(), TrustedRoots::from_process(), TransportLimits{}};
}

// The certificates of the SSL_CERT_DIR directories, loaded once and added to
// each new TLS context: every file is read, whatever its name, as OpenSSL's
// own directory lookup would only find files named by subject hash.
class Transport::Roots {
 public:
  explicit Roots(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) {
      DIR* dir = opendir(directory.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = readdir(dir)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        BIO* file = BIO_new_file(path.c_str(), "r");
        if (file == nullptr) continue;
        while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
          certificates_.push_back(certificate);
        }
        BIO_free(file);
      }
      closedir(dir);
    }
    ERR_clear_error();
  }
  ~Roots() {
    for (X509* certificate : certificates_) X509_free(certificate);
  }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  static CURLcode add_to_context(CURL*, void* ssl_context, void* user) {
    auto* self = static_cast<Roots*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    for (X509* certificate : self->certificates_) X509_STORE_add_cert(store, certificate);
    ERR_clear_error();
    return CURLE_OK;
  }

 private:
  std::vector<X509*> certificates_;
};

struct Transport::Handle {
  CURL* curl = nullptr;
  TransferState* current = nullptr;  // the exchange in progress
  char error_text[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)), proxy_choice_(settings_.proxies) {
  initialise_curl_once();
  if (!settings_.roots.directories.empty()) roots_ = std::make_unique<Roots>(settings_.roots.directories);
  last_used_ = std::chrono::steady_clock::now();
  idle_closer_ = std::thread([this] { close_idle_connections_when_due(); });
}

Transport::~Transport() { stop_idle_closer(); }

void Transport::stop_idle_closer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  idle_changed_.notify_all();
  if (idle_closer_.joinable()) idle_closer_.join();
}

Transport& Transport::process() {
  // Never destroyed: idle connections are dropped by the process exit. Its
  // idle closer is stopped at exit, before the TLS library's own exit
  // handler (registered earlier, so run later) tears the library down under it.
  static Transport* transport = [] {
    auto* made = new Transport(TransportSettings::from_process());
    std::atexit([] { Transport::process().stop_idle_closer(); });
    return made;
  }();
  return *transport;
}

void Transport::close_idle_connections_when_due() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (handle_ == nullptr) {
      idle_changed_.wait(lock);
      continue;
    }
    const auto due = last_used_ + settings_.limits.idle_close;
    if (std::chrono::steady_clock::now() >= due) {
      // Cleaning up the handle closes every connection of its pool.
      handle_.reset();
      continue;
    }
    idle_changed_.wait_until(lock, due);
  }
}

std::expected<void, std::string> Transport::prepare_handle() {
  if (handle_ != nullptr) return {};
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return std::unexpected(std::string("out of memory"));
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
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent));
  // The body is decoded by us: gzip only, any other coding passed on.
  set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L));
  // The connect limit covers resolving and TCP; the TLS limit is checked
  // separately by the progress callback. libcurl's own limit is the sum of
  // both, as it counts them together.
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((limits.connect + limits.tls_handshake).count())));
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
  if (roots_ != nullptr) {
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, Roots::add_to_context));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, roots_.get()));
  }
  if (!ok) return std::unexpected(std::string("the HTTP client could not be set up"));
  handle_ = std::move(handle);
  return {};
}

std::expected<Exchange, std::string> Transport::get(const Url& url, const std::vector<std::string>& headers) {
  // The proxy choice comes first: an unusable setting fails the request
  // before anything is sent.
  auto proxy = proxy_choice_.proxy_for(url);
  if (!proxy) return std::unexpected(proxy.error().text);

  std::unique_lock lock(mutex_);
  if (auto ready = prepare_handle(); !ready) return std::unexpected(ready.error());
  CURL* curl = handle_->curl;

  // libcurl writes Host and User-Agent itself, in that order, then the list
  // below. "Accept:" removes its default Accept header and "Proxy-Connection:"
  // the one it adds on a request sent to a proxy.
  Slist list;
  bool ok = append(list, "Accept:") && append(list, "Proxy-Connection:");
  for (const std::string& header : headers) ok = ok && append(list, header);
  ok = ok && append(list, "Accept-Encoding: gzip");
  Slist proxy_list;
  ok = ok && append(proxy_list, "Proxy-Connection:");
  if (!ok) return std::unexpected(std::string("out of memory"));

  const std::string target = url.request_text();
  Exchange exchange;
  TransferState state;
  state.curl = curl;
  state.exchange = &exchange;
  state.over_tls = url.scheme == "https";
  state.started = std::chrono::steady_clock::now();
  state.limits = &settings_.limits;
  handle_->error_text[0] = '\0';

  std::string proxy_address;
  if (*proxy) proxy_address = (*proxy)->transport_address();
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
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
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  last_used_ = std::chrono::steady_clock::now();
  lock.unlock();
  idle_changed_.notify_all();

  if (state.abort_cause) return std::unexpected(*state.abort_cause);
  if (!state.final_headers_done) {
    return std::unexpected(result == CURLE_OK ? std::string("malformed HTTP response") : error_text);
  }
  if (result != CURLE_OK) {
    if (state.body_error) {
      exchange.body_error = state.body_error;
    } else if (result == CURLE_PARTIAL_FILE) {
      exchange.body_error = "unexpected EOF";
    } else {
      exchange.body_error = error_text;
    }
  } else if (state.decoder) {
    if (auto finished = state.decoder->finish(); !finished) exchange.body_error = finished.error();
  }
  return exchange;
}

}  // namespace dbupdate::feed
