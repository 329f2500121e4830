// SPDX-License-Identifier: Apache-2.0
// The socket's time limits on loopback peers that never answer: a connect
// that the listener never completes, and reads from a peer that stays silent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "fake_server.h"
#include "store/mysql/connection_target.h"
#include "store/mysql/socket.h"
#include "store/sql/database.h"

namespace dbupdate::store::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener that never accepts.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit Listener(int backlog) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(TimeLimits, ASilentPeerEndsEachReadAtTheLimit) {
  Listener listener(4);
  auto socket = TcpSocket::dial(listener.address(), TimeLimits{1s, 1s, 1s});
  ASSERT_TRUE(socket) << socket.error().text;
  const auto start = Clock::now();
  char byte = 0;
  auto read = socket->read_some(&byte, 1);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().timed_out);
  EXPECT_FALSE(read.error().end_of_stream);
  EXPECT_EQ(read.error().cause.text, "read tcp " + socket->endpoints() + ": i/o timeout");
  EXPECT_LT(waited, 5s);
  // The liveness check never waits.
  EXPECT_TRUE(socket->check_alive());
}

TEST(TimeLimits, AConnectThatNeverCompletesEndsAtTheConnectLimit) {
  // A backlog of 0 takes one connection; the kernel drops the SYNs of the
  // next ones, so their connect waits.
  Listener listener(0);
  std::vector<TcpSocket> queued;
  for (int i = 0; i < 4; ++i) {
    auto socket = TcpSocket::dial(listener.address(), TimeLimits{1s, 0s, 0s});
    if (!socket) {
      EXPECT_EQ(socket.error().text, "dial tcp " + listener.address() + ": i/o timeout");
      return;
    }
    queued.push_back(std::move(*socket));
  }
  GTEST_SKIP() << "this kernel completed every connect to a full backlog";
}

TEST(TimeLimits, AWriteToAPeerThatNeverReadsEndsAtTheLimit) {
  Listener listener(4);
  auto socket = TcpSocket::dial(listener.address(), TimeLimits{1s, 1s, 1s});
  ASSERT_TRUE(socket);
  // The peer never reads: the buffers fill, and the next send waits.
  const std::string chunk(1 << 20, 'x');
  const auto start = Clock::now();
  std::expected<void, ByteStream::WriteFailure> written;
  for (int i = 0; i < 64 && written; ++i) written = socket->write_all(chunk);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().timed_out);
  EXPECT_EQ(written.error().cause.text, "write tcp " + socket->endpoints() + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 10s);
}

// Through the whole client, with the limits set by the options as an
// operator would: each silent server ends the run with the timeout's own
// text, after one wait of the limit, on the first connection, with no repetition.
TEST(TimeLimits, SilentServersEndTheRunWithTheTimeoutTextAfterOneLimit) {
  using testing::FakePeer;
  const struct {
    const char* name;
    std::function<void(FakePeer&)> server;
    int statements_before;  // statements that succeed before the silence
  } cases[] = {
      {"accepts and never speaks", [](FakePeer&) {}, 0},
      {"announces a greeting of 100 bytes and sends 10",
       [](FakePeer& peer) { peer.write_raw(std::string("\x64\x00\x00\x00\x0a", 5) + "8.0.0-x\0ab"); }, 0},
      {"goes silent at the third execute",
       [](FakePeer& peer) {
         testing::accept_login(peer);
         for (int i = 0; i < 2; ++i) {
           if (!peer.read_packet()) return;  // the statement
           peer.write_packet(1, testing::ok_payload(1));
         }
         peer.read_packet();  // the third, never answered
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    testing::FakeServer server([&](FakePeer& peer, int) {
      c.server(peer);
      while (!done) ::usleep(10'000);
    });
    auto params = read_connection_target("u:pw@tcp(" + server.address() + ")/db?read-timeout=1&connect-timeout=1");
    ASSERT_TRUE(params) << params.error().text;
    sql::Database database(*params);
    for (int i = 0; i < c.statements_before; ++i) ASSERT_TRUE(database.execute("DELETE FROM phish;"));
    const auto start = Clock::now();
    auto outcome = database.execute("DELETE FROM phish;");
    const auto waited = Clock::now() - start;
    done = true;
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text.starts_with("read tcp 127.0.0.1:")) << outcome.error().text;
    EXPECT_TRUE(outcome.error().text.ends_with(": i/o timeout")) << outcome.error().text;
    EXPECT_LT(waited, 4s);
    server.join();
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
}  // namespace dbupdate::store::mysql
