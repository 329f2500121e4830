#include "store/mysql/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "store/mysql/host_port.h"

namespace dbupdate::store::mysql {

namespace {

constexpr int kKeepAliveSeconds = 15;

// strerror's text in the lower-case form of network messages.
std::string cause_of(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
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

std::expected<TcpSocket, base::Error> TcpSocket::dial(std::string_view address) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto host_port = split_host_port(address);
  if (!host_port) return std::unexpected(base::Error{prefix + host_port.error().text});
  if (host_port->host.empty()) return std::unexpected(base::Error{prefix + "missing host in address"});
  if (host_port->port.empty()) return std::unexpected(base::Error{prefix + "missing port in address"});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host_port->host.c_str(), host_port->port.c_str(), &hints, &found); rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? cause_of(errno) : gai_strerror(rc);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return std::unexpected(base::Error{prefix + "lookup " + host_port->host + ": " + cause});
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  std::string first_failure;
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    const std::string target = address_text(candidate->ai_addr);
    const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) {
      if (first_failure.empty()) first_failure = "dial tcp " + target + ": socket: " + cause_of(errno);
      continue;
    }
    int rc = 0;
    do {
      rc = ::connect(fd, candidate->ai_addr, candidate->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (first_failure.empty()) first_failure = "dial tcp " + target + ": connect: " + cause_of(errno);
      ::close(fd);
      continue;
    }
    const int on = 1;
    const int seconds = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::Error{"dial tcp " + target + ": setsockopt: " + cause_of(error)});
    }
    return adopt(fd);
  }
  return std::unexpected(base::Error{first_failure});
}

std::string TcpSocket::describe(std::string_view operation) const {
  return std::string(operation) + " tcp " + local_ + "->" + remote_ + ": " + std::string(operation) + ": ";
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
      return std::unexpected(WriteFailure{written, base::Error{describe("write") + cause_of(errno)}});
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
    return std::unexpected(ReadFailure{false, base::Error{describe("read") + cause_of(errno)}});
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
  return std::unexpected(base::Error{describe("read") + cause_of(errno)});
}

std::expected<void, base::Error> TcpSocket::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(base::Error{"close tcp " + local_ + "->" + remote_ + ": " + cause_of(errno)});
  return {};
}

}  // namespace dbupdate::store::mysql
