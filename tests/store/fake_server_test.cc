// SPDX-License-Identifier: Apache-2.0
// The client against a scripted peer on a real socket, for what needs one:
// connections that break before or after a command went out, a server that
// closes an idle connection, no listener, a peer gone (no SIGPIPE), and
// COM_QUIT at the close. What the client writes and reads in each login
// and command is tested as byte scripts (login_test.cc, command_test.cc).

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "fake_server.h"
#include "store/mysql/auth.h"
#include "store/mysql/connection.h"
#include "store/sql/database.h"

namespace dbupdate::store {
namespace {

using mysql::Connection;
using mysql::ConnectionParams;
using testing::FakePeer;
using testing::FakeServer;
using testing::kNonce;

ConnectionParams params_for(const FakeServer& server, std::string password = "s3cret:@/()?",
                            std::string database = "phishdb") {
  return ConnectionParams{"jobuser", std::move(password), "tcp", server.address(), std::move(database)};
}

std::string byte_string(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  std::string text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }
  ~CapturedStderr() { text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// A connection logged in on a fake peer that then runs `after_login`.
template <typename Body>
void with_logged_in_peer(FakeServer::Script after_login, Body body) {
  FakeServer server([&](FakePeer& peer, int index) {
    testing::accept_login(peer);
    after_login(peer, index);
  });
  {
    auto connection = Connection::open(params_for(server));
    ASSERT_TRUE(connection) << connection.error().error.text;
    body(**connection);
  }
  server.join();
}

TEST(FakeServerBreaks, ConnectionCutAfterTheCommandWentOutIsInvalidAndNotRepeated) {
  FakeServer server([&](FakePeer& peer, int) {
    testing::accept_login(peer);
    auto ping = peer.read_packet();
    peer.write_packet(1, testing::ok_payload());
    peer.read_packet();  // the DELETE: received, then the line goes dead
  });
  CapturedStderr err;
  sql::Database database(params_for(server));
  ASSERT_TRUE(database.ping());
  auto result = database.execute("DELETE FROM phish;");
  server.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "invalid connection");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_NE(err.text().find(".cc:"), std::string::npos);
  EXPECT_NE(err.text().find(": EOF\n"), std::string::npos) << err.text();
}

TEST(FakeServerBreaks, IdleConnectionClosedByTheServerIsDetectedLoggedAndReplaced) {
  struct Case {
    std::string name;
    bool unsolicited_error;
    std::string cause;
  };
  const Case cases[] = {
      {"closed", false, "closing bad idle connection: EOF\n"},
      {"error then closed", true, "closing bad idle connection: unexpected read from socket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string statement_seen;
    std::promise<void> first_closed;
    FakeServer server([&](FakePeer& peer, int index) {
      testing::accept_login(peer);
      if (index == 0) {
        peer.read_packet();
        peer.write_packet(1, testing::ok_payload());
        // The error's bytes stay unread on the client's side until its check.
        if (c.unsolicited_error) {
          peer.write_packet(0, testing::err_payload(4031, "HY000", "The client was disconnected by the server"));
        }
        peer.close();
        first_closed.set_value();
        return;
      }
      statement_seen = peer.read_packet()->payload;
      peer.write_packet(1, testing::ok_payload(2));
      peer.at_eof();
    });
    CapturedStderr err;
    sql::Database database(params_for(server));
    ASSERT_TRUE(database.ping());
    first_closed.get_future().wait();
    auto result = database.execute("DELETE FROM phish;");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 2);
    database.close();
    server.join();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(statement_seen,
              "\x03"
              "DELETE FROM phish;");
    EXPECT_NE(err.text().find(c.cause), std::string::npos) << err.text();
  }
}

TEST(FakeServerBreaks, GreetingsThatNeverComeAreTriedThreeTimesThenBadConnection) {
  FakeServer server([&](FakePeer&, int) {});  // accepts and hangs up at once
  CapturedStderr err;
  sql::Database database(params_for(server));
  auto pinged = database.ping();
  server.join();
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().text, "bad connection");
  EXPECT_EQ(server.connections(), 3);
}

TEST(FakeServerBreaks, NoServerListeningFailsOnceWithTheNetworkTextAndNoLogLine) {
  CapturedStderr err;
  sql::Database database(ConnectionParams{"u", "p", "tcp", "127.0.0.1:1", "db"});
  auto pinged = database.ping();
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().text, "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(err.text(), "");
}

TEST(FakeServerBreaks, WritingToAPeerThatHasGoneDoesNotRaiseSigpipe) {
  std::promise<void> closed;
  with_logged_in_peer(
      [&](FakePeer& peer, int) {
        peer.close();
        closed.set_value();
      },
      [&](Connection& connection) {
        closed.get_future().wait();
        const std::string big(1 << 20, 'x');
                        // Without MSG_NOSIGNAL the process would end here.
        for (int i = 0; i < 3; ++i) (void)connection.execute(big);
        EXPECT_TRUE(connection.is_closed());
      });
}

TEST(FakeServerBreaks, TheQuitCommandIsSentOnClose) {
  std::string last;
  FakeServer server([&](FakePeer& peer, int) {
    testing::accept_login(peer);
    peer.read_packet();
    peer.write_packet(1, testing::ok_payload());
    auto quit = peer.read_packet();
    ASSERT_TRUE(quit);
    last = quit->payload;
    EXPECT_EQ(quit->sequence_id, 0);
    EXPECT_TRUE(peer.at_eof());
  });
  sql::Database database(params_for(server));
  ASSERT_TRUE(database.ping());
  database.close();
  server.join();
  EXPECT_EQ(last, byte_string({0x01}));
}

}  // namespace
}  // namespace dbupdate::store
