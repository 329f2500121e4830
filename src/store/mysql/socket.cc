// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/errno_text.h"
#include "store/mysql/host_port.h"

namespace dbupdate::store::mysql {

namespace {

constexpr int kKeepAliveSeconds = 15;

constexpr std::string_view kTimedOut = "i/o timeout";

bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A wait bound for the kernel: SO_RCVTIMEO / SO_SNDTIMEO end a blocking
// recv or send with EAGAIN once `limit` passes without progress.
bool set_wait_limit(int fd, int option, std::chrono::seconds limit) {
  if (limit.count() <= 0) return true;
  const timeval value{static_cast<time_t>(limit.count()), 0};
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// connect(), given up when `limit` passes (zero: no limit of its own).
// 0 on success, else the errno, ETIMEDOUT standing for the limit.
int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::seconds limit) {
  if (limit.count() <= 0) {
    int rc = 0;
    do {
      rc = ::connect(fd, address, length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = ::connect(fd, address, length) == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) return ETIMEDOUT;
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
      break;
    }
  }
  if (error != 0) return error;
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

std::string address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string socket_name(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int rc = peer ? getpeername(fd, address, &length) : getsockname(fd, address, &length);
  return rc == 0 ? address_text(address) : std::string("?");
}

}  // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept { *this = std::move(other); }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::move(other.local_);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

TcpSocket TcpSocket::adopt(int fd) {
  TcpSocket socket(fd);
  socket.local_ = socket_name(fd, false);
  socket.remote_ = socket_name(fd, true);
  return socket;
}

std::expected<TcpSocket, base::Error> TcpSocket::dial(const ServerAddress& address, TimeLimits limits) {
  const std::string prefix = "dial tcp " + address.text + ": ";
  const auto& host_port = address.split;
  if (!host_port) return std::unexpected(base::Error{prefix + host_port.error().text});
  if (host_port->host.empty()) return std::unexpected(base::Error{prefix + "missing host in address"});
  if (host_port->port.empty()) return std::unexpected(base::Error{prefix + "missing port in address"});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  if (const int rc = getaddrinfo(host_port->host.c_str(), host_port->port.c_str(), &hints, &found); rc != 0) {
    // The C library's name services give "not found" when an allocation of
    // theirs failed; the errno it left says which it was.
    std::string cause = rc == EAI_SYSTEM || errno == ENOMEM ? base::errno_text(errno) : gai_strerror(rc);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return std::unexpected(base::Error{prefix + "lookup " + host_port->host + ": " + cause});
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  std::string first_failure;
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    const std::string target = address_text(candidate->ai_addr);
    const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) {
      if (first_failure.empty()) first_failure = "dial tcp " + target + ": socket: " + base::errno_text(errno);
      continue;
    }
    if (const int error = connect_within(fd, candidate->ai_addr, candidate->ai_addrlen, limits.connect); error != 0) {
      if (first_failure.empty()) {
        first_failure = "dial tcp " + target + ": " +
                        (error == ETIMEDOUT && limits.connect.count() > 0 ? std::string(kTimedOut)
                                                                          : "connect: " + base::errno_text(error));
      }
      ::close(fd);
      continue;
    }
    const int on = 1;
    const int seconds = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0 ||
        !set_wait_limit(fd, SO_RCVTIMEO, limits.read) || !set_wait_limit(fd, SO_SNDTIMEO, limits.write)) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::Error{"dial tcp " + target + ": setsockopt: " + base::errno_text(error)});
    }
    return adopt(fd);
  }
  return std::unexpected(base::Error{first_failure});
}

std::string TcpSocket::describe(std::string_view operation) const {
  return std::string(operation) + " tcp " + local_ + "->" + remote_ + ": " + std::string(operation) + ": ";
}

std::string TcpSocket::timed_out_text(std::string_view operation) const {
  return std::string(operation) + " tcp " + endpoints() + ": " + std::string(kTimedOut);
}

std::expected<void, ByteStream::WriteFailure> TcpSocket::write_all(std::string_view bytes) {
  std::size_t written = 0;
  if (fd_ < 0) return std::unexpected(WriteFailure{0, base::Error{"use of closed network connection"}});
  while (written < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of
    // ending the process with SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timed_out(errno)) {
        return std::unexpected(WriteFailure{written, base::Error{timed_out_text("write")}, true});
      }
      return std::unexpected(WriteFailure{written, base::Error{describe("write") + base::errno_text(errno)}});
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, ByteStream::ReadFailure> TcpSocket::read_some(char* out, std::size_t capacity) {
  if (fd_ < 0) return std::unexpected(ReadFailure{false, base::Error{"use of closed network connection"}});
  while (true) {
    const ssize_t n = ::recv(fd_, out, capacity, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(ReadFailure{true, base::Error{"EOF"}});
    if (errno == EINTR) continue;
    if (timed_out(errno)) {
      return std::unexpected(ReadFailure{false, base::Error{timed_out_text("read")}, true});
    }
    return std::unexpected(ReadFailure{false, base::Error{describe("read") + base::errno_text(errno)}});
  }
}

std::expected<void, base::Error> TcpSocket::check_alive() {
  if (fd_ < 0) return std::unexpected(base::Error{"use of closed network connection"});
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return std::unexpected(base::Error{"EOF"});
  if (n > 0) return std::unexpected(base::Error{"unexpected read from socket"});
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
  return std::unexpected(base::Error{describe("read") + base::errno_text(errno)});
}

std::expected<void, base::Error> TcpSocket::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0)
    return std::unexpected(base::Error{"close tcp " + local_ + "->" + remote_ + ": " + base::errno_text(errno)});
  return {};
}

}  // namespace dbupdate::store::mysql
