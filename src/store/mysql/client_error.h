// SPDX-License-Identifier: Apache-2.0
#pragma once

// The failures of the MySQL client as typed values. Each failure has a kind
// and the fields that kind needs; the text the user sees is built from them
// by one function (client_error_text), so code that must tell failures apart
// looks at the kind, never at the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dbupdate::store::mysql {

enum class ErrorKind : std::uint8_t {
  network,               // the stream's own text, in `detail` ("dial tcp ...", "write tcp ...", "EOF")
  server,                // an ERR packet: `server_code`, `sql_state`, `detail` (the message)
  malformed_packet,      // "malformed packet"
  out_of_sync_earlier,   // a reply with an earlier sequence id
  out_of_sync_later,     // a reply with a later sequence id
  invalid_connection,    // the connection broke after the command may have reached the server
  busy_buffer,           // a command while a reply is still unread
  packet_too_large,      // the server sent a payload above the client's bound
  reply_too_long,        // the server sent more packets in one reply than the client's bound
  rows_too_large,        // the rows of a query's answer pass the client's bound on what it keeps
  statement_too_large,   // a packet to send above the client's limit: `number` bytes, `limit`
  old_protocol,          // a greeting of protocol version `number`
  no_protocol41,         // a server without CLIENT_PROTOCOL_41
  unsupported_plugin,    // an authentication plugin the client cannot answer
  refused_plugin,        // a plugin the client refuses on purpose: `detail` names it
  public_key,            // the server's RSA key cannot be used: `detail` says why
  local_infile_refused,  // the server asked for a local file
  parameter_count,       // a prepared statement taking `number` parameters
  tls_not_offered,       // TLS is required and the server does not offer it
  tls_failed,            // the switch to TLS failed: `detail` says why
  rsa_exchange_refused,  // the password would go under an RSA key the server handed over without TLS
  parsec_iterations,     // parsec's key derivation asks for 1024 << `number` iterations, above `limit`
  database_closed,       // a statement on a closed database handle
  out_of_memory,         // an allocation inside a library failed: "out of memory"
  crypto_failed,         // a digest failed for another reason: `detail` says why
};

// A client failure. `text` (from base::Error) is always
// client_error_text(*this): make every value with the functions below.
struct ClientError : base::Error {
  ErrorKind kind = ErrorKind::network;
  std::uint16_t server_code = 0;
  std::string sql_state;
  std::string detail;
  std::uint64_t number = 0;
  std::uint64_t limit = 0;
};

// The user's text of a failure: the one place where it is built.
std::string client_error_text(const ClientError& error);

// A failure with no fields of its own (malformed packet, busy buffer, ...).
ClientError client_error(ErrorKind kind);
// The stream's or the network's text, passed on as it is.
ClientError network_error(std::string cause);
// An ERR packet's code, SQLSTATE (empty when it carries none) and message.
ClientError server_error(std::uint16_t code, std::string_view sql_state, std::string_view message);
ClientError statement_too_large(std::uint64_t size, std::uint64_t limit);
ClientError old_protocol(std::uint8_t version);
ClientError refused_plugin(std::string_view plugin);
ClientError public_key_error(std::string_view reason);
ClientError parameter_count_error(std::uint64_t count);
ClientError tls_failed(std::string_view reason);
ClientError crypto_failed(std::string_view reason);
ClientError parsec_iterations(std::uint8_t factor, std::uint64_t limit);

}  // namespace dbupdate::store::mysql
