// SPDX-License-Identifier: Apache-2.0
// Encoding and decoding of each packet kind, with byte fixtures.

#include "store/mysql/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_server.h"

namespace dbupdate::store::mysql {
namespace {

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// A greeting captured from MariaDB 10.11: "5.5.5-" prefix, extended
// capabilities in the last four reserved bytes, 20-byte nonce plus NUL.
const std::string kMariadbGreeting = bytes({0x0a}) + "5.5.5-10.11.19-MariaDB-0+deb12u1" +
                                     bytes({0x00, 0x2a, 0x00, 0x00, 0x00}) + "Pd#f9Z{<" +
                                     bytes({0x00, 0xfe, 0xf7, 0x2d, 0x02, 0x00, 0xff, 0x81, 0x15, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00}) +
                                     "gqW?aG}T6;$N" + bytes({0x00}) + "mysql_native_password" + bytes({0x00});

TEST(Greeting, MariadbGreetingGivesTheTwentyByteNonceAndThePlugin) {
  auto greeting = decode_greeting(kMariadbGreeting);
  ASSERT_TRUE(greeting) << greeting.error().text;
  EXPECT_EQ(greeting->protocol_version, 10);
  EXPECT_EQ(greeting->server_version, "5.5.5-10.11.19-MariaDB-0+deb12u1");
  EXPECT_EQ(greeting->connection_id, 42u);
  EXPECT_EQ(greeting->nonce, "Pd#f9Z{<gqW?aG}T6;$N");
  EXPECT_EQ(greeting->nonce.size(), 20u);
  EXPECT_EQ(greeting->auth_plugin, "mysql_native_password");
  EXPECT_EQ(greeting->capabilities, 0x81fff7feu);
  // The server's extended MariaDB capabilities are never echoed.
  EXPECT_EQ(client_capabilities(greeting->capabilities, true, 20), 0x000AA28Du);
}

TEST(Greeting, FailuresHaveTheirTexts) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  std::string v9 = kMariadbGreeting;
  v9[0] = 9;
  const Case cases[] = {
      {"error without sqlstate", bytes({0xff, 0x10, 0x04}) + "Too many connections",
       "Error 1040: Too many connections"},
      {"error with sqlstate", bytes({0xff, 0x15, 0x04}) + "#28000Access denied", "Error 1045 (28000): Access denied"},
      {"protocol 9", v9, "unsupported protocol version 9. Version 10 or higher is required"},
      {"empty", "", "malformed packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto greeting = decode_greeting(c.payload);
    ASSERT_FALSE(greeting);
    EXPECT_EQ(greeting.error().text, c.error);
  }
}

TEST(Greeting, EveryTruncationIsMalformedOrAnOldServersShortGreeting) {
  for (std::size_t n = 1; n < kMariadbGreeting.size(); ++n) {
    auto greeting = decode_greeting(kMariadbGreeting.substr(0, n));
    if (!greeting) {
      EXPECT_EQ(greeting.error().text, "malformed packet") << n;
    }
  }
}

TEST(HandshakeResponse, LayoutWithDatabaseAndPlugin) {
  HandshakeResponse response;
  response.capabilities = 0x000AA28D;
  response.user = "job";
  response.auth_response = "\x01\x02";
  response.database = "db";
  response.auth_plugin = "mysql_native_password";
  const std::string expected = bytes({0x8d, 0xa2, 0x0a, 0x00, 0, 0, 0, 0, 45}) + std::string(23, '\0') + "job" +
                               bytes({0x00, 0x02, 0x01, 0x02}) + "db" + bytes({0x00}) + "mysql_native_password" +
                               bytes({0x00});
  EXPECT_EQ(encode_handshake_response(response), expected);
}

TEST(HandshakeResponse, CapabilitiesFollowTheServerTheDatabaseAndTheResponseLength) {
  EXPECT_EQ(client_capabilities(0, false, 20), 0x000AA281u);
  EXPECT_EQ(client_capabilities(capability::kLongFlag, false, 20), 0x000AA285u);
  EXPECT_EQ(client_capabilities(0xFFFFFFFF, true, 20), 0x000AA28Du);
  const std::uint32_t long_response = client_capabilities(0, false, 256);
  EXPECT_EQ(long_response, 0x000AA281u | capability::kPluginAuthLenencClientData);

  HandshakeResponse response;
  response.capabilities = long_response;
  const std::string auth(256, 'k');
  response.auth_response = auth;
  response.auth_plugin = "sha256_password";
  const std::string encoded = encode_handshake_response(response);
  EXPECT_EQ(encoded.substr(33, 3), bytes({0xfc, 0x00, 0x01}));  // after the empty user's NUL
  EXPECT_EQ(encoded.substr(36, 256), auth);
}

TEST(ReplyPackets, OkErrAndEof) {
  auto ok = decode_ok(bytes({0x00, 0xfc, 0x10, 0x27, 0x05, 0x02, 0x00, 0x01, 0x00}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->affected_rows, 10000u);
  EXPECT_EQ(ok->last_insert_id, 5u);
  EXPECT_EQ(ok->status_flags, 2);
  EXPECT_EQ(ok->warnings, 1);
  EXPECT_FALSE(decode_ok(bytes({0x00, 0xfc, 0x10})));
  EXPECT_FALSE(decode_ok(bytes({0x00, 0xfb, 0x00})));

  EXPECT_EQ(error_from_err_packet(bytes({0xff, 0x7a, 0x04}) + "#42S02Table 'd.phish' doesn't exist").text,
            "Error 1146 (42S02): Table 'd.phish' doesn't exist");
  EXPECT_EQ(error_from_err_packet(bytes({0xff, 0x7a})).text, "malformed packet");
  EXPECT_EQ(error_from_err_packet(bytes({0xff, 0x7a, 0x04, '#', '4'})).text, "malformed packet");

  EXPECT_TRUE(is_eof_packet(bytes({0xfe, 0x00, 0x00, 0x0a, 0x00})));
  EXPECT_EQ(eof_status_flags(bytes({0xfe, 0x00, 0x00, 0x0a, 0x00})), 0x0a);
  // A row whose first value is an 8-byte length also starts with 0xFE.
  EXPECT_FALSE(is_eof_packet(bytes({0xfe, 1, 0, 0, 0, 0, 0, 0, 0, 'x'})));
}

// The data as sent: a 20-byte nonce keeps its NUL (the scrambles read 20
// bytes), and a 32-byte Ed25519 scramble that ends in a zero byte keeps it.
TEST(ReplyPackets, AuthSwitchKeepsThePluginDataAsSent) {
  auto request = decode_auth_switch(bytes({0xfe}) + "caching_sha2_password" + bytes({0x00}) + "01234567890123456789" +
                                    bytes({0x00}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->plugin, "caching_sha2_password");
  EXPECT_EQ(request->data, "01234567890123456789" + bytes({0x00}));
  const std::string scramble = "0123456789abcdef0123456789abcde" + bytes({0x00});
  auto ed25519 = decode_auth_switch(bytes({0xfe}) + "client_ed25519" + bytes({0x00}) + scramble);
  ASSERT_TRUE(ed25519);
  EXPECT_EQ(ed25519->data, scramble);
  EXPECT_FALSE(decode_auth_switch(bytes({0xfe}) + "no-terminator"));
}

TEST(Commands, PayloadsByteForByte) {
  EXPECT_EQ(encode_com_query("DELETE FROM phish;"),
            "\x03"
            "DELETE FROM phish;");
  EXPECT_EQ(encode_com_ping(), bytes({0x0e}));
  EXPECT_EQ(encode_com_quit(), bytes({0x01}));
  EXPECT_EQ(encode_com_stmt_prepare("INSERT INTO phish (Domain) VALUES (?)"),
            "\x16"
            "INSERT INTO phish (Domain) VALUES (?)");
  EXPECT_EQ(encode_com_stmt_close(0x01020304), bytes({0x19, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(encode_com_stmt_execute_one_string(1, "a.io"),
            bytes({0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfe, 0x00, 0x04, 0x61, 0x2e,
                   0x69, 0x6f}));
  // Longer values take the 2- and 3-byte length forms.
  EXPECT_EQ(encode_com_stmt_execute_one_string(1, std::string(300, 'x')).substr(14, 3), bytes({0xfc, 0x2c, 0x01}));
  EXPECT_EQ(encode_com_stmt_execute_one_string(1, std::string(70000, 'x')).substr(14, 4),
            bytes({0xfd, 0x70, 0x11, 0x01}));
}

TEST(ReplyPackets, PrepareOkAndColumnCount) {
  auto prepared = decode_prepare_ok(bytes({0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->statement_id, 7u);
  EXPECT_EQ(prepared->column_count, 0);
  EXPECT_EQ(prepared->parameter_count, 1);
  EXPECT_FALSE(decode_prepare_ok(bytes({0x00, 0x07, 0x00})));
  EXPECT_EQ(*decode_column_count(bytes({0x03})), 3u);
  EXPECT_FALSE(decode_column_count(bytes({0x03, 0x00})));
  EXPECT_FALSE(decode_column_count(bytes({0xfc, 0x01})));
}

}  // namespace
}  // namespace dbupdate::store::mysql
