// SPDX-License-Identifier: Apache-2.0
#pragma once

// Encoding and decoding of each protocol message the client sends or reads,
// as pure functions over payload bytes (framing is packet.h's). References:
// "Protocol::HandshakeV10", "Protocol::HandshakeResponse41", "OK_Packet",
// "ERR_Packet", "EOF_Packet", "Protocol::AuthSwitchRequest",
// "Protocol::AuthMoreData", "COM_QUERY", "COM_PING", "COM_QUIT",
// "COM_STMT_PREPARE", "COM_STMT_EXECUTE", "COM_STMT_CLOSE".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mysql/client_error.h"

namespace dbupdate::store::mysql {

// Capability flags (the client announces only the ones it supports).
namespace capability {
inline constexpr std::uint32_t kLongPassword = 0x00000001;
inline constexpr std::uint32_t kLongFlag = 0x00000004;
inline constexpr std::uint32_t kConnectWithDb = 0x00000008;
inline constexpr std::uint32_t kLocalFiles = 0x00000080;
inline constexpr std::uint32_t kProtocol41 = 0x00000200;
inline constexpr std::uint32_t kSsl = 0x00000800;
inline constexpr std::uint32_t kTransactions = 0x00002000;
inline constexpr std::uint32_t kSecureConnection = 0x00008000;
inline constexpr std::uint32_t kMultiResults = 0x00020000;
inline constexpr std::uint32_t kPluginAuth = 0x00080000;
inline constexpr std::uint32_t kPluginAuthLenencClientData = 0x00200000;
}  // namespace capability

// Server status flag: another result follows this one.
inline constexpr std::uint16_t kServerMoreResultsExist = 0x0008;

// utf8mb4_general_ci
inline constexpr std::uint8_t kCollationUtf8mb4GeneralCi = 45;
inline constexpr std::uint8_t kMinProtocolVersion = 10;

// First byte of a reply.
inline constexpr unsigned char kOkHeader = 0x00;
inline constexpr unsigned char kAuthMoreDataHeader = 0x01;
inline constexpr unsigned char kLocalInfileHeader = 0xFB;
inline constexpr unsigned char kEofHeader = 0xFE;  // also the auth switch request
inline constexpr unsigned char kErrHeader = 0xFF;

// The first byte of a reply read from the framing, which never hands out an
// empty payload.
inline unsigned char first_byte(std::string_view payload) { return static_cast<unsigned char>(payload[0]); }

// Command bytes.
inline constexpr unsigned char kComQuit = 0x01;
inline constexpr unsigned char kComQuery = 0x03;
inline constexpr unsigned char kComPing = 0x0E;
inline constexpr unsigned char kComStmtPrepare = 0x16;
inline constexpr unsigned char kComStmtExecute = 0x17;
inline constexpr unsigned char kComStmtClose = 0x19;

inline constexpr unsigned char kMysqlTypeString = 0xFE;  // 254

// The server's greeting (HandshakeV10).
struct Greeting {
  std::uint8_t protocol_version = 0;
  std::string server_version;
  std::uint32_t connection_id = 0;
  std::uint32_t capabilities = 0;  // the standard 32 bits; MariaDB's extended ones are not read
  std::uint8_t character_set = 0;
  std::uint16_t status_flags = 0;
  std::string nonce;        // 20 bytes from a current server: part 1 (8) and part 2 without its NUL
  std::string auth_plugin;  // empty when the server names none
};

// Decodes a greeting. Fails with the server's error when it sent an error
// packet instead ("Error %d: %s"), with "unsupported protocol version %d.
// Version 10 or higher is required", with "MySQL server does not support
// required protocol 41+", or with "malformed packet".
std::expected<Greeting, ClientError> decode_greeting(std::string_view payload);

// The capabilities the client announces, given the server's, whether a
// database is named and the length of the first authentication response.
std::uint32_t client_capabilities(std::uint32_t server_capabilities, bool with_database,
                                  std::size_t auth_response_length);

struct HandshakeResponse {
  std::uint32_t capabilities = 0;
  std::string_view user;
  std::string_view auth_response;
  std::string_view database;  // sent only with CLIENT_CONNECT_WITH_DB
  std::string_view auth_plugin;
};

// HandshakeResponse41 with max packet size 0 and character set 45; no
// connection attributes.
std::string encode_handshake_response(const HandshakeResponse& response);

// SSLRequest: the first 32 bytes of a handshake response (capabilities with
// CLIENT_SSL, max packet size 0, character set 45), sent before the TLS
// handshake.
std::string encode_ssl_request(std::uint32_t capabilities);

struct OkPacket {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
  std::uint16_t status_flags = 0;
  std::uint16_t warnings = 0;
};

// Decodes an OK packet (first byte 0x00); fails with "malformed packet".
std::expected<OkPacket, ClientError> decode_ok(std::string_view payload);

struct ServerError {
  std::uint16_t code = 0;
  std::string sql_state;  // five characters, or empty when the packet carries none
  std::string message;
};

// Decodes an error packet (first byte 0xFF); fails with "malformed packet".
std::expected<ServerError, ClientError> decode_err(std::string_view payload);

// The failure an ERR payload stands for: the server's error, whose text is
// "Error %d (%s): %s", or "Error %d: %s" without an SQLSTATE (the state and
// the message with their control bytes escaped and their length bounded);
// or "malformed packet".
ClientError error_from_err_packet(std::string_view payload);

// An EOF packet: 0xFE and shorter than 9 bytes (a row can start with 0xFE too).
bool is_eof_packet(std::string_view payload);

// The status flags of an EOF packet (0 when it carries none).
std::uint16_t eof_status_flags(std::string_view payload);

struct AuthSwitchRequest {
  std::string plugin;
  // The plugin's data as sent. The 20-byte nonces come with a NUL after
  // them, which their scrambles never read; MariaDB's Ed25519 plugins send
  // a 32-byte scramble alone, whose last byte may be zero and is signed.
  std::string data;
};

// Decodes an authentication switch request (first byte 0xFE).
std::expected<AuthSwitchRequest, ClientError> decode_auth_switch(std::string_view payload);

// Command payloads.
std::string encode_com_query(std::string_view statement);
std::string encode_com_ping();
std::string encode_com_quit();
std::string encode_com_stmt_prepare(std::string_view statement);
// COM_STMT_EXECUTE of statement `statement_id` with one MYSQL_TYPE_STRING
// parameter holding `value`: no cursor, one iteration, parameter types sent.
std::string encode_com_stmt_execute_one_string(std::uint32_t statement_id, std::string_view value);
std::string encode_com_stmt_close(std::uint32_t statement_id);

struct PrepareOk {
  std::uint32_t statement_id = 0;
  std::uint16_t column_count = 0;
  std::uint16_t parameter_count = 0;
  std::uint16_t warnings = 0;
};

// Decodes COM_STMT_PREPARE_OK (first byte 0x00).
std::expected<PrepareOk, ClientError> decode_prepare_ok(std::string_view payload);

// The column count that opens a result set (int<lenenc>).
std::expected<std::uint64_t, ClientError> decode_column_count(std::string_view payload);

// One row of a result set in the text protocol ("ProtocolText::ResultsetRow"):
// a field per column, nullopt for SQL NULL.
using TextRow = std::vector<std::optional<std::string>>;

// Decodes a row of `columns` fields, each a string<lenenc> or 0xFB for NULL,
// with nothing after the last; fails with "malformed packet".
std::expected<TextRow, ClientError> decode_text_row(std::string_view payload, std::uint64_t columns);

}  // namespace dbupdate::store::mysql
