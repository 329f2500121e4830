// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/messages.h"

#include <string>

#include "store/mysql/bytes.h"

namespace dbupdate::store::mysql {

namespace {

std::unexpected<ClientError> malformed() { return std::unexpected(client_error(ErrorKind::malformed_packet)); }

bool first_byte_is(std::string_view payload, unsigned char header) {
  return !payload.empty() && static_cast<unsigned char>(payload[0]) == header;
}

}  // namespace

std::expected<Greeting, ClientError> decode_greeting(std::string_view payload) {
  if (payload.empty()) return malformed();
  if (first_byte_is(payload, kErrHeader)) return std::unexpected(error_from_err_packet(payload));

  ByteReader in(payload);
  Greeting greeting;
  greeting.protocol_version = *in.u8();
  if (greeting.protocol_version < kMinProtocolVersion) {
    return std::unexpected(old_protocol(greeting.protocol_version));
  }
  auto version = in.nul_string();
  auto connection_id = in.u32();
  auto part1 = in.bytes(8);
  if (!version || !connection_id || !part1 || !in.skip(1)) return malformed();
  auto caps_low = in.u16();
  if (!caps_low) return malformed();
  greeting.server_version = *version;
  greeting.connection_id = *connection_id;
  greeting.capabilities = *caps_low;
  greeting.nonce = *part1;
  if ((greeting.capabilities & capability::kProtocol41) == 0) {
    return std::unexpected(client_error(ErrorKind::no_protocol41));
  }
  // An old server may end the greeting here.
  if (in.at_end()) return greeting;

  auto charset = in.u8();
  auto status = in.u16();
  auto caps_high = in.u16();
  auto auth_data_length = in.u8();
  // Ten reserved bytes; MariaDB keeps its own capabilities in the last four.
  if (!charset || !status || !caps_high || !auth_data_length || !in.skip(10)) return malformed();
  greeting.character_set = *charset;
  greeting.status_flags = *status;
  greeting.capabilities |= std::uint32_t{*caps_high} << 16;

  if (greeting.capabilities & capability::kSecureConnection) {
    // Part 2 is max(13, length - 8) bytes: 12 nonce bytes and a NUL that is
    // not part of the nonce (scrambling over it breaks the login).
    std::size_t part2_length = 13;
    if (*auth_data_length > 8 && static_cast<std::size_t>(*auth_data_length - 8) > part2_length) {
      part2_length = *auth_data_length - 8u;
    }
    auto part2 = in.bytes(part2_length);
    if (!part2) {
      // Some servers leave the trailing NUL out.
      if (in.remaining() < 12) return malformed();
      part2 = in.bytes(12);
    }
    std::string_view nonce2 = *part2;
    if (nonce2.size() > 12) nonce2 = nonce2.substr(0, 12);
    greeting.nonce.append(nonce2);
  }
  if (greeting.capabilities & capability::kPluginAuth) {
    std::string_view rest = in.take_rest();
    // The name is NUL-terminated; some servers omit the terminator.
    if (auto nul = rest.find('\0'); nul != std::string_view::npos) rest = rest.substr(0, nul);
    greeting.auth_plugin = rest;
  }
  return greeting;
}

std::uint32_t client_capabilities(std::uint32_t server_capabilities, bool with_database,
                                  std::size_t auth_response_length) {
  using namespace capability;
  std::uint32_t flags = kLongPassword | kLocalFiles | kProtocol41 | kTransactions | kSecureConnection | kMultiResults |
                        kPluginAuth;
  if (server_capabilities & kLongFlag) flags |= kLongFlag;
  if (with_database) flags |= kConnectWithDb;
  if (auth_response_length > 250) flags |= kPluginAuthLenencClientData;
  return flags;
}

std::string encode_ssl_request(std::uint32_t capabilities) {
  std::string out;
  append_int(out, capabilities, 4);
  append_int(out, 0, 4);  // max packet size: 0, the server's own limit
  out.push_back(static_cast<char>(kCollationUtf8mb4GeneralCi));
  out.append(23, '\0');
  return out;
}

std::string encode_handshake_response(const HandshakeResponse& response) {
  std::string out = encode_ssl_request(response.capabilities);
  out.reserve(64 + response.user.size() + response.auth_response.size() + response.database.size());
  out.append(response.user).push_back('\0');
  if (response.capabilities & capability::kPluginAuthLenencClientData) {
    append_lenenc_string(out, response.auth_response);
  } else {
    out.push_back(static_cast<char>(response.auth_response.size()));
    out.append(response.auth_response);
  }
  if (response.capabilities & capability::kConnectWithDb) out.append(response.database).push_back('\0');
  if (response.capabilities & capability::kPluginAuth) out.append(response.auth_plugin).push_back('\0');
  return out;
}

std::expected<OkPacket, ClientError> decode_ok(std::string_view payload) {
  if (!first_byte_is(payload, kOkHeader)) return malformed();
  ByteReader in(payload.substr(1));
  auto affected = in.lenenc_int();
  auto insert_id = in.lenenc_int();
  if (!affected || !insert_id) return malformed();
  OkPacket ok{*affected, *insert_id, 0, 0};
  // Status and warnings are present with the 4.1 protocol; the info text after them is not needed.
  if (auto status = in.u16()) ok.status_flags = *status;
  if (auto warnings = in.u16()) ok.warnings = *warnings;
  return ok;
}

std::expected<ServerError, ClientError> decode_err(std::string_view payload) {
  if (!first_byte_is(payload, kErrHeader)) return malformed();
  ByteReader in(payload.substr(1));
  auto code = in.u16();
  if (!code) return malformed();
  ServerError error;
  error.code = *code;
  std::string_view rest = in.rest();
  if (!rest.empty() && rest[0] == '#') {
    if (rest.size() < 6) return malformed();
    error.sql_state = rest.substr(1, 5);
    rest.remove_prefix(6);
  }
  error.message = rest;
  return error;
}

ClientError error_from_err_packet(std::string_view payload) {
  auto error = decode_err(payload);
  if (!error) return error.error();
  return server_error(error->code, error->sql_state, error->message);
}

bool is_eof_packet(std::string_view payload) { return first_byte_is(payload, kEofHeader) && payload.size() < 9; }

std::uint16_t eof_status_flags(std::string_view payload) {
  ByteReader in(payload.substr(payload.empty() ? 0 : 1));
  if (!in.skip(2)) return 0;  // warnings
  auto status = in.u16();
  return status ? *status : 0;
}

std::expected<AuthSwitchRequest, ClientError> decode_auth_switch(std::string_view payload) {
  if (!first_byte_is(payload, kEofHeader)) return malformed();
  ByteReader in(payload.substr(1));
  auto plugin = in.nul_string();
  if (!plugin) return malformed();
  return AuthSwitchRequest{std::string(*plugin), std::string(in.take_rest())};
}

namespace {

std::string command(unsigned char code, std::string_view argument = {}) {
  std::string out;
  out.reserve(1 + argument.size());
  out.push_back(static_cast<char>(code));
  out.append(argument);
  return out;
}

}  // namespace

std::string encode_com_query(std::string_view statement) { return command(kComQuery, statement); }
std::string encode_com_ping() { return command(kComPing); }
std::string encode_com_quit() { return command(kComQuit); }
std::string encode_com_stmt_prepare(std::string_view statement) { return command(kComStmtPrepare, statement); }

std::string encode_com_stmt_execute_one_string(std::uint32_t statement_id, std::string_view value) {
  std::string out;
  out.reserve(24 + value.size());
  out.push_back(static_cast<char>(kComStmtExecute));
  append_int(out, statement_id, 4);
  out.push_back(0x00);     // flags: CURSOR_TYPE_NO_CURSOR
  append_int(out, 1, 4);   // iteration count
  out.push_back(0x00);     // NULL bitmap of one parameter: not NULL
  out.push_back(0x01);     // new-params-bound: the types follow
  out.push_back(static_cast<char>(kMysqlTypeString));
  out.push_back(0x00);     // signed
  append_lenenc_string(out, value);
  return out;
}

std::string encode_com_stmt_close(std::uint32_t statement_id) {
  std::string out = command(kComStmtClose);
  append_int(out, statement_id, 4);
  return out;
}

std::expected<PrepareOk, ClientError> decode_prepare_ok(std::string_view payload) {
  if (!first_byte_is(payload, kOkHeader)) return malformed();
  ByteReader in(payload.substr(1));
  auto id = in.u32();
  auto columns = in.u16();
  auto params = in.u16();
  if (!id || !columns || !params || !in.skip(1)) return malformed();
  PrepareOk ok{*id, *columns, *params, 0};
  if (auto warnings = in.u16()) ok.warnings = *warnings;
  return ok;
}

std::expected<std::uint64_t, ClientError> decode_column_count(std::string_view payload) {
  ByteReader in(payload);
  auto count = in.lenenc_int();
  if (!count || !in.at_end() || *count == 0) return malformed();
  return *count;
}

std::expected<TextRow, ClientError> decode_text_row(std::string_view payload, std::uint64_t columns) {
  ByteReader in(payload);
  TextRow row;
  // Each field takes at least one byte: a count beyond the payload cannot fit.
  if (columns > payload.size()) return malformed();
  row.reserve(static_cast<std::size_t>(columns));
  for (std::uint64_t i = 0; i < columns; ++i) {
    if (!in.at_end() && static_cast<unsigned char>(in.rest()[0]) == 0xFB) {
      (void)in.skip(1);
      row.emplace_back(std::nullopt);
      continue;
    }
    auto field = in.lenenc_string();
    if (!field) return malformed();
    row.emplace_back(std::string(*field));
  }
  if (!in.at_end()) return malformed();
  return row;
}

}  // namespace dbupdate::store::mysql
