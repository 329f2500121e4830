// SPDX-License-Identifier: Apache-2.0
// The client against a scripted peer: the login paths MariaDB cannot show
// (caching_sha2_password with RSA, sha256_password, auth switches, unknown
// plugins), broken greetings and replies, a LOCAL INFILE request, and
// connections that break before or after a command went out.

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

TEST(FakeServerLogin, HandshakeResponseAnnouncesOnlyTheJobsCapabilities) {
  testing::ParsedHandshake seen;
  FakeServer server([&](FakePeer& peer, int) {
    peer.write_packet(0, testing::greeting_payload(kNonce, "mysql_native_password"));
    auto response = peer.read_packet();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->sequence_id, 1);
    seen = *testing::parse_handshake(response->payload);
    peer.write_packet(2, testing::ok_payload());
    peer.at_eof();
  });
  {
    auto connection = Connection::open(params_for(server));
    ASSERT_TRUE(connection) << connection.error().error.text;
  }
  server.join();
  // LONG_PASSWORD, LONG_FLAG, CONNECT_WITH_DB, LOCAL_FILES, PROTOCOL_41,
  // TRANSACTIONS, SECURE_CONNECTION, MULTI_RESULTS, PLUGIN_AUTH.
  EXPECT_EQ(seen.capabilities, 0x000AA28Du);
  EXPECT_EQ(seen.max_packet, 0u);
  EXPECT_EQ(seen.charset, 45);
  EXPECT_EQ(seen.user, "jobuser");
  EXPECT_EQ(seen.database, "phishdb");
  EXPECT_EQ(seen.plugin, "mysql_native_password");
  EXPECT_FALSE(seen.attributes_follow);
  EXPECT_TRUE(testing::native_scramble_matches(seen.auth_response, "s3cret:@/()?", kNonce));
}

TEST(FakeServerLogin, CachingSha2FullAuthenticationSendsThePasswordEncryptedWithTheServersKey) {
  std::string first_response, key_request, plaintext;
  FakeServer server([&](FakePeer& peer, int) {
    peer.write_packet(0, testing::greeting_payload(kNonce, "caching_sha2_password"));
    first_response = testing::parse_handshake(peer.read_packet()->payload)->auth_response;
    peer.write_packet(2, byte_string({0x01, 0x04}));  // perform full authentication
    auto request = peer.read_packet();
    key_request = request->payload;
    EXPECT_EQ(request->sequence_id, 3);
    peer.write_packet(4, "\x01" + testing::test_public_key_pem());
    auto encrypted = peer.read_packet();
    EXPECT_EQ(encrypted->sequence_id, 5);
    plaintext = testing::decrypt_with_test_key(encrypted->payload).value_or("<not decryptable>");
    peer.write_packet(6, testing::ok_payload());
    peer.at_eof();
  });
  {
    auto params = params_for(server, "pw:@x");
    params.options.get_server_public_key = true;  // over plain TCP only when allowed
    ASSERT_TRUE(Connection::open(params));
  }
  server.join();
  EXPECT_TRUE(testing::caching_sha2_scramble_matches(first_response, "pw:@x", kNonce));
  EXPECT_EQ(key_request, byte_string({0x02}));
  // (password, NUL) XOR nonce: the NUL is scrambled too.
  std::string expected = std::string("pw:@x") + '\0';
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ kNonce[i % 20]);
  EXPECT_EQ(plaintext, expected);
}

TEST(FakeServerLogin, CachingSha2FastPathReadsTheOkAfterTheFastAuthByte) {
  FakeServer server([&](FakePeer& peer, int) {
    peer.write_packet(0, testing::greeting_payload(kNonce, "caching_sha2_password"));
    peer.read_packet();
    peer.write_packet(2, byte_string({0x01, 0x03}));
    peer.write_packet(3, testing::ok_payload());
    auto ping = peer.read_packet();
    EXPECT_EQ(ping->payload, byte_string({0x0E}));
    peer.write_packet(1, testing::ok_payload());
    peer.at_eof();
  });
  {
    auto connection = Connection::open(params_for(server));
    ASSERT_TRUE(connection) << connection.error().error.text;
    EXPECT_TRUE((*connection)->ping());
  }
  server.join();
}

TEST(FakeServerLogin, Sha256PasswordAsksForTheKeyOrSendsOneZeroByteForAnEmptyPassword) {
  for (const std::string password : {"long secret", ""}) {
    SCOPED_TRACE(password);
    std::string first_response, plaintext;
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "sha256_password"));
      first_response = testing::parse_handshake(peer.read_packet()->payload)->auth_response;
      if (!password.empty()) {
        peer.write_packet(2, "\x01" + testing::test_public_key_pem());
        plaintext = testing::decrypt_with_test_key(peer.read_packet()->payload).value_or("<bad>");
        peer.write_packet(4, testing::ok_payload());
      } else {
        peer.write_packet(2, testing::ok_payload());
      }
      peer.at_eof();
    });
    {
      auto params = params_for(server, password);
      params.options.get_server_public_key = true;  // over plain TCP only when allowed
      ASSERT_TRUE(Connection::open(params));
    }
    server.join();
    if (password.empty()) {
      EXPECT_EQ(first_response, std::string(1, '\0'));
    } else {
      EXPECT_EQ(first_response, byte_string({0x01}));
      EXPECT_EQ(plaintext, mysql::xor_password_with_nonce(password, kNonce));
    }
  }
}

TEST(FakeServerLogin, OneAuthSwitchIsAnsweredWithTheNewNonceAndASecondIsMalformed) {
  const std::string new_nonce = "ZYXWVUTSRQPONMLKJIHG";
  const std::string switch_request = "\xFEmysql_native_password" + std::string(1, '\0') + new_nonce + '\0';
  for (const std::string password : {"pw", ""}) {
    SCOPED_TRACE(password);
    std::string switch_response;
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "caching_sha2_password"));
      peer.read_packet();
      peer.write_packet(2, switch_request);
      auto answer = peer.read_packet();
      EXPECT_EQ(answer->sequence_id, 3);
      switch_response = answer->payload;
      peer.write_packet(4, testing::ok_payload());
      peer.at_eof();
    });
    {
      auto params = params_for(server, password);
      params.options.get_server_public_key = true;  // over plain TCP only when allowed
      ASSERT_TRUE(Connection::open(params));
    }
    server.join();
    EXPECT_TRUE(testing::native_scramble_matches(switch_response, password, new_nonce));
  }

  // A second switch is refused whatever its form, the old-style lone 0xFE too.
  for (const std::string& second : {switch_request, std::string("\xFE")}) {
    FakeServer twice([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "mysql_native_password"));
      peer.read_packet();
      peer.write_packet(2, switch_request);
      peer.read_packet();
      peer.write_packet(4, second);
      peer.at_eof();
    });
    auto connection = Connection::open(params_for(twice));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.text, "malformed packet");
    EXPECT_FALSE(connection.error().bad_connection);
  }
}

TEST(FakeServerLogin, UnknownGreetingPluginFallsBackToNativePasswordWithLogLines) {
  std::string response, plugin;
  FakeServer server([&](FakePeer& peer, int) {
    peer.write_packet(0, testing::greeting_payload(kNonce, "dialog_v9"));
    auto handshake = testing::parse_handshake(peer.read_packet()->payload);
    response = handshake->auth_response;
    plugin = handshake->plugin;
    peer.write_packet(2, testing::ok_payload());
    peer.at_eof();
  });
  CapturedStderr err;
  { ASSERT_TRUE(Connection::open(params_for(server, "pw"))); }
  server.join();
  EXPECT_EQ(plugin, "mysql_native_password");
  EXPECT_TRUE(testing::native_scramble_matches(response, "pw", kNonce));
  const std::string text = err.text();
  EXPECT_NE(text.find("unknown auth plugin:dialog_v9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("could not use requested auth plugin 'dialog_v9': this authentication plugin is not supported\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("[mysql] ", 0), 0u) << text;
}

TEST(FakeServerLogin, RefusedAndUnknownPluginsInASwitchEndTheLogin) {
  struct Case {
    std::string name;
    std::string switch_request;
    std::string error;
  };
  const auto switch_to = [](std::string_view plugin) {
    return "\xFE" + std::string(plugin) + std::string(1, '\0') + std::string(kNonce) + '\0';
  };
  const std::string old_password_refused =
      "this user requires old password authentication (mysql_old_password), which this client refuses";
  const Case cases[] = {
      {"some_plugin", switch_to("some_plugin"), "this authentication plugin is not supported"},
      {"mysql_old_password", switch_to("mysql_old_password"), old_password_refused},
      // The old-style switch request: one byte, no plugin name, no nonce.
      {"lone 0xFE", "\xFE", old_password_refused},
      {"mysql_clear_password", switch_to("mysql_clear_password"),
       "this user requires clear text authentication (mysql_clear_password), which this client refuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after_switch;
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, testing::greeting_payload(kNonce, "mysql_native_password"));
      peer.read_packet();
      peer.write_packet(2, c.switch_request);
      if (auto more = peer.read_packet()) after_switch = more->payload;
    });
    CapturedStderr err;
    auto connection = Connection::open(params_for(server, "secretpw"));
    server.join();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.text, c.error);
    EXPECT_EQ(after_switch, "");  // nothing, the clear password least of all
    EXPECT_EQ(err.text().find("secretpw"), std::string::npos);
  }
}

TEST(FakeServerGreeting, BrokenGreetingsGiveTheirTexts) {
  struct Case {
    std::string name;
    std::string greeting;
    std::string error;
  };
  std::string no41 = testing::greeting_payload(kNonce, "mysql_native_password", 10, 0xF7FDFE);
  const Case cases[] = {
      {"protocol 9", testing::greeting_payload(kNonce, "mysql_native_password", 9),
       "unsupported protocol version 9. Version 10 or higher is required"},
      {"error instead of greeting", "\xFF\x10\x04Too many connections", "Error 1040: Too many connections"},
      {"no 4.1 protocol", no41, "MySQL server does not support required protocol 41+"},
      {"truncated", std::string("\x0a" "5.5", 4), "malformed packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, c.greeting);
      peer.at_eof();
    });
    auto connection = Connection::open(params_for(server));
    server.join();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.text, c.error);
    EXPECT_FALSE(connection.error().bad_connection);
  }
}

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

TEST(FakeServerReplies, SequenceIdsOutOfOrderAndMalformedRepliesFailTheCommand) {
  struct Case {
    std::string name;
    std::uint8_t sequence_id;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"later id", 5, testing::ok_payload(), "commands out of sync. Did you run multiple statements at once?"},
      {"earlier id", 0, testing::ok_payload(), "commands out of sync. You can't run this command now"},
      {"empty packet", 1, "", "malformed packet"},
      {"truncated OK", 1, std::string(1, '\0'), "malformed packet"},
      // A column count with a stray byte after it.
      {"bad column count", 1, std::string("\x01\x00", 2), "malformed packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr err;
    with_logged_in_peer(
        [&](FakePeer& peer, int) {
          peer.read_packet();
          peer.write_packet(c.sequence_id, c.reply);
          peer.at_eof();
        },
        [&](Connection& connection) {
          auto result = connection.execute("DELETE FROM phish;");
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().error.text, c.error);
          EXPECT_FALSE(result.error().bad_connection);
          EXPECT_TRUE(connection.is_closed());
        });
  }
}

TEST(FakeServerReplies, LocalInfileRequestIsRefusedWithoutSendingAnyFileBytes) {
  std::vector<testing::Packet> after_request;
  with_logged_in_peer(
      [&](FakePeer& peer, int) {
        peer.read_packet();
        peer.write_packet(1, "\xFB/etc/passwd");
        auto answer = peer.read_packet();
        after_request.push_back(*answer);
        peer.write_packet(3, testing::err_payload(1148, "42000", "The used command is not allowed"));
        // The connection is still usable for the next statement.
        auto next = peer.read_packet();
        after_request.push_back(*next);
        peer.write_packet(1, testing::ok_payload(1));
        peer.at_eof();
      },
      [&](Connection& connection) {
        auto refused = connection.execute("DELETE FROM phish;");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.text,
                  "the server asked for a local file (LOAD DATA LOCAL INFILE); this client never sends files");
        auto next = connection.execute("DELETE FROM phish;");
        ASSERT_TRUE(next) << next.error().error.text;
        EXPECT_EQ(*next, 1u);
      });
  ASSERT_EQ(after_request.size(), 2u);
  EXPECT_EQ(after_request[0].sequence_id, 2);
  EXPECT_EQ(after_request[0].payload, "");  // an empty file: nothing of /etc/passwd
  EXPECT_EQ(after_request[1].payload, "\x03" "DELETE FROM phish;");
}

TEST(FakeServerReplies, ResultRowsAndFurtherResultsAreReadAndDroppedAcrossASplitRow) {
  // A row of more than 16 MiB arrives as a full packet and its remainder.
  const std::string row(0xFFFFFF + 10, 'r');
  with_logged_in_peer(
      [&](FakePeer& peer, int) {
        peer.read_packet();
        std::uint8_t seq = 1;
        peer.write_packet(seq++, "\x01");
        peer.write_packet(seq++, std::string("\x03" "def", 4));  // column definition (content not read)
        peer.write_packet(seq++, testing::eof_payload());
        std::string lenenc_row = "\xFD";
        lenenc_row.push_back(static_cast<char>((row.size()) & 0xFF));
        lenenc_row.push_back(static_cast<char>((row.size() >> 8) & 0xFF));
        lenenc_row.push_back(static_cast<char>((row.size() >> 16) & 0xFF));
        lenenc_row += row;
        peer.write_packet(seq++, std::string_view(lenenc_row).substr(0, 0xFFFFFF));
        peer.write_packet(seq++, std::string_view(lenenc_row).substr(0xFFFFFF));
        peer.write_packet(seq++, testing::eof_payload(0x0008 | 0x0002));  // more results follow
        peer.write_packet(seq++, testing::ok_payload(7));
        peer.read_packet();
        peer.write_packet(1, testing::ok_payload(3));
        peer.at_eof();
      },
      [&](Connection& connection) {
        auto result = connection.execute("SELECT big");
        ASSERT_TRUE(result) << result.error().error.text;
        EXPECT_EQ(*result, 0u);
        auto next = connection.execute("DELETE FROM phish;");
        ASSERT_TRUE(next) << next.error().error.text;
        EXPECT_EQ(*next, 3u);
      });
}

TEST(FakeServerReplies, AffectedRowsKeepAllSixtyFourUnsignedBits) {
  for (const std::uint64_t count : {std::uint64_t{0x7FFFFFFFFFFFFFFF}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(count);
    std::string ok = byte_string({0x00, 0xFE});
    for (int i = 0; i < 8; ++i) ok.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    ok += byte_string({0x00, 0x02, 0x00, 0x00, 0x00});
    FakeServer server([&](FakePeer& peer, int) {
      testing::accept_login(peer);
      peer.read_packet();
      peer.write_packet(1, ok);
      peer.at_eof();
    });
    {
      sql::Database database(params_for(server));
      auto deleted = database.execute("DELETE FROM phish;");
      ASSERT_TRUE(deleted) << deleted.error().text;
      EXPECT_EQ(*deleted, count);
    }
    server.join();
  }
}

TEST(FakeServerReplies, PreparedInsertIsPrepareExecuteCloseWithTheDomainAsAStringParameter) {
  std::vector<testing::Packet> seen;
  with_logged_in_peer(
      [&](FakePeer& peer, int) {
        seen.push_back(*peer.read_packet());
        // PREPARE_OK: id 7, 0 columns, 1 parameter, then its definition and EOF.
        peer.write_packet(1, byte_string({0x00, 0x07, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
        peer.write_packet(2, std::string("\x03" "def", 4));
        peer.write_packet(3, testing::eof_payload());
        seen.push_back(*peer.read_packet());
        peer.write_packet(1, testing::ok_payload(1));
        seen.push_back(*peer.read_packet());
        peer.at_eof();
      },
      [&](Connection& connection) {
        auto result = connection.execute_prepared("INSERT INTO phish (Domain) VALUES (?)", "a.io");
        ASSERT_TRUE(result) << result.error().error.text;
        EXPECT_EQ(*result, 1u);
      });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload, "\x16INSERT INTO phish (Domain) VALUES (?)");
  EXPECT_EQ(seen[1].sequence_id, 0);
  EXPECT_EQ(seen[1].payload,
            byte_string({0x17, 0x07, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x00, 0x01, 0xFE, 0x00, 0x04, 'a', '.', 'i', 'o'}));
  EXPECT_EQ(seen[2].sequence_id, 0);
  EXPECT_EQ(seen[2].payload, byte_string({0x19, 0x07, 0, 0, 0}));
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
    EXPECT_EQ(statement_seen, "\x03" "DELETE FROM phish;");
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

// A server that keeps sending: the client reads a bounded amount, then gives
// up with a clear text and closes the connection; `sent` is what the server
// managed to write before the client had gone.
TEST(FakeServerHostile, EndlessPayloadsAndRepliesAreCutOffWithAClearError) {
  struct Case {
    std::string name;
    bool during_login;
    std::function<bool(FakePeer&, std::uint8_t&)> send_more;  // false once the client has gone
    std::string error;
    int max_sends;  // what the client reads plus what the socket buffers hold
  };
  const std::string full_piece(mysql::kMaxPacketPayload, 'g');
  const Case cases[] = {
      {"greeting of endless 16 MiB pieces", true,
       [&](FakePeer& peer, std::uint8_t& seq) { return peer.write_packet(seq++, full_piece); },
       "the server sent a packet of more than 16777216 bytes", 4},
      {"result of endless rows", false,
       [&](FakePeer& peer, std::uint8_t& seq) {
         std::string batch;
         for (int i = 0; i < 1000; ++i) {
           batch += std::string("\x02\x00\x00", 3);
           batch.push_back(static_cast<char>(seq++));
           batch += "\x01x";
         }
         return peer.write_raw(batch);
       },
       "the server sent more than 65536 packets in one reply", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sent = 0;
    FakeServer server([&](FakePeer& peer, int) {
      std::uint8_t seq = 0;
      if (!c.during_login) {
        testing::accept_login(peer);
        peer.read_packet();
        seq = 1;
        peer.write_packet(seq++, "\x01");
        peer.write_packet(seq++, std::string("\x03" "def", 4));
        peer.write_packet(seq++, testing::eof_payload());
      }
      for (int i = 0; i < 1'000'000 && c.send_more(peer, seq); ++i) sent += 1;
    });
    CapturedStderr err;
    mysql::ConnectionError error;
    if (c.during_login) {
      auto connection = Connection::open(params_for(server));
      ASSERT_FALSE(connection);
      error = connection.error();
    } else {
      auto connection = Connection::open(params_for(server));
      ASSERT_TRUE(connection) << connection.error().error.text;
      auto result = (*connection)->execute("SELECT endless");
      ASSERT_FALSE(result);
      error = result.error();
      EXPECT_TRUE((*connection)->is_closed());
    }
    server.join();
    EXPECT_EQ(error.error.text, c.error);
    EXPECT_FALSE(error.bad_connection);
    EXPECT_NE(err.text().find(c.error + "\n"), std::string::npos) << err.text();
    EXPECT_LE(sent, c.max_sends);
  }
}

// Text the server chose reaches the terminal with its control bytes escaped
// and its length bounded: in failure texts and in the client's log lines.
TEST(FakeServerHostile, ServerTextIsEscapedAndBoundedInErrorsAndLogLines) {
  const std::string clipboard = "\x1b]52;c;ZWNobyBwd25lZA==\x07";
  const std::string retitle = "\x1b]0;pwned\x07";
  struct Case {
    std::string name;
    std::string greeting;
    std::string error;      // empty: the login succeeds
    std::string log_start;  // a line of the log that starts so
  };
  const Case cases[] = {
      {"error text that writes the clipboard", testing::err_payload(1045, "28000", "denied " + clipboard),
       "Error 1045 (28000): denied \\x1b]52;c;ZWNobyBwd25lZA==\\a", ""},
      {"state and message of an error without greeting", "\xFF\x10\x04" + retitle,
       "Error 1040: \\x1b]0;pwned\\a", ""},
      {"plugin name that retitles the window", testing::greeting_payload(kNonce, retitle), "",
       "unknown auth plugin:\\x1b]0;pwned\\a\n"},
      {"plugin name of 5 MB", testing::greeting_payload(kNonce, std::string(5'000'000, 'p') + retitle), "",
       "unknown auth plugin:" + std::string(1024, 'p') + "... [" +
           std::to_string(5'000'000 + retitle.size() - 1024) + " more bytes]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakePeer& peer, int) {
      peer.write_packet(0, c.greeting);
      if (!c.error.empty()) return;
      peer.read_packet();
      peer.write_packet(2, testing::ok_payload());
      peer.at_eof();
    });
    CapturedStderr err;
    {
      auto connection = Connection::open(params_for(server));
      if (c.error.empty()) {
        EXPECT_TRUE(connection) << connection.error().error.text;
      } else {
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().error.text, c.error);
      }
    }
    server.join();
    const std::string log = err.text();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_LT(log.size(), 4096u);
    if (!c.log_start.empty()) {
      EXPECT_NE(log.find(c.log_start), std::string::npos) << log.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace dbupdate::store
