// The client reading a whole server byte stream: the input is everything the
// "server" says, written into one end of a socket pair that is then closed
// for writing; the client logs in and runs a ping, a text statement and a
// prepared insert on the other end. Whatever the bytes, each step ends with
// a result or an error.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "store/mysql/connection.h"
#include "store/mysql/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::store::mysql;
  if (size > 150000) return 0;  // stays within the socket buffer, so the write below never blocks

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::send(pair[1], data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  const ConnectionParams params{"fuzz", "pw", "tcp", "127.0.0.1:1", "db"};
  auto connection = Connection::open_on(std::make_unique<TcpSocket>(TcpSocket::adopt(pair[0])), params);
  if (connection) {
    (void)(*connection)->ping();
    (void)(*connection)->execute("DELETE FROM phish;");
    (*connection)->mark_reused();
    (void)(*connection)->execute_prepared("INSERT INTO phish (Domain) VALUES (?)", "a.example");
    (*connection)->quit();
  }
  ::close(pair[1]);
  return 0;
}
