// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/client_error.h"

#include <utility>

#include "base/outside_text.h"

namespace dbupdate::store::mysql {

namespace {

ClientError finish(ClientError error) {
  error.text = client_error_text(error);
  return error;
}

}  // namespace

std::string client_error_text(const ClientError& error) {
  switch (error.kind) {
    case ErrorKind::network: return error.detail;
    case ErrorKind::server: {
      // The state and the message are the server's own bytes: they reach the
      // terminal escaped and bounded.
      const std::string message = base::escape_outside_text(error.detail);
      if (error.sql_state.empty()) return "Error " + std::to_string(error.server_code) + ": " + message;
      return "Error " + std::to_string(error.server_code) + " (" + base::escape_outside_text(error.sql_state) +
             "): " + message;
    }
    case ErrorKind::malformed_packet: return "malformed packet";
    case ErrorKind::out_of_sync_earlier: return "commands out of sync. You can't run this command now";
    case ErrorKind::out_of_sync_later: return "commands out of sync. Did you run multiple statements at once?";
    case ErrorKind::invalid_connection: return "invalid connection";
    case ErrorKind::busy_buffer: return "busy buffer";
    case ErrorKind::packet_too_large: return "the server sent a packet of more than 16777216 bytes";
    case ErrorKind::reply_too_long: return "the server sent more than 65536 packets in one reply";
    case ErrorKind::rows_too_large: return "the server sent more than 1048576 bytes of rows";
    case ErrorKind::statement_too_large:
      return "packet for query is too large: " + std::to_string(error.number) + " bytes, the client's limit is " +
             std::to_string(error.limit) + " bytes";
    case ErrorKind::old_protocol:
      return "unsupported protocol version " + std::to_string(error.number) + ". Version 10 or higher is required";
    case ErrorKind::no_protocol41: return "MySQL server does not support required protocol 41+";
    case ErrorKind::unsupported_plugin: return "this authentication plugin is not supported";
    case ErrorKind::refused_plugin:
      if (error.detail == "mysql_old_password") {
        return "this user requires old password authentication (mysql_old_password), which this client refuses";
      }
      return "this user requires clear text authentication (mysql_clear_password), which this client refuses";
    case ErrorKind::public_key: return "server public key: " + error.detail;
    case ErrorKind::local_infile_refused:
      return "the server asked for a local file (LOAD DATA LOCAL INFILE); this client never sends files";
    case ErrorKind::parameter_count:
      return "the statement takes " + std::to_string(error.number) + " parameters, but 1 was given";
    case ErrorKind::tls_not_offered: return "the server does not offer TLS, which the connection requires";
    case ErrorKind::tls_failed: return "TLS: " + error.detail;
    case ErrorKind::rsa_exchange_refused:
      return "the server wants the password encrypted with its RSA key over a connection without TLS, where the key "
             "could be substituted: use TLS (ssl-mode=verify-identity), pin the key with server-public-key-path, or "
             "allow asking for it with get-server-public-key=true";
    case ErrorKind::parsec_iterations:
      return "the server asks for 2^" + std::to_string(10 + error.number) +
             " PBKDF2 iterations for the parsec login, more than the client's limit of " + std::to_string(error.limit);
    case ErrorKind::database_closed: return "the database handle is closed";
    case ErrorKind::out_of_memory: return "out of memory";
    case ErrorKind::crypto_failed: return "the password scramble cannot be computed: " + error.detail;
  }
  return "unknown failure";
}

ClientError client_error(ErrorKind kind) {
  ClientError error;
  error.kind = kind;
  return finish(std::move(error));
}

ClientError network_error(std::string cause) {
  ClientError error;
  error.kind = ErrorKind::network;
  error.detail = std::move(cause);
  return finish(std::move(error));
}

ClientError server_error(std::uint16_t code, std::string_view sql_state, std::string_view message) {
  ClientError error;
  error.kind = ErrorKind::server;
  error.server_code = code;
  error.sql_state = sql_state;
  error.detail = message;
  return finish(std::move(error));
}

ClientError statement_too_large(std::uint64_t size, std::uint64_t limit) {
  ClientError error;
  error.kind = ErrorKind::statement_too_large;
  error.number = size;
  error.limit = limit;
  return finish(std::move(error));
}

ClientError old_protocol(std::uint8_t version) {
  ClientError error;
  error.kind = ErrorKind::old_protocol;
  error.number = version;
  return finish(std::move(error));
}

ClientError refused_plugin(std::string_view plugin) {
  ClientError error;
  error.kind = ErrorKind::refused_plugin;
  error.detail = plugin;
  return finish(std::move(error));
}

ClientError public_key_error(std::string_view reason) {
  ClientError error;
  error.kind = ErrorKind::public_key;
  error.detail = reason;
  return finish(std::move(error));
}

ClientError parameter_count_error(std::uint64_t count) {
  ClientError error;
  error.kind = ErrorKind::parameter_count;
  error.number = count;
  return finish(std::move(error));
}

ClientError tls_failed(std::string_view reason) {
  ClientError error;
  error.kind = ErrorKind::tls_failed;
  error.detail = reason;
  return finish(std::move(error));
}

ClientError crypto_failed(std::string_view reason) {
  if (reason == "out of memory") return client_error(ErrorKind::out_of_memory);
  ClientError error;
  error.kind = ErrorKind::crypto_failed;
  error.detail = reason;
  return finish(std::move(error));
}

ClientError parsec_iterations(std::uint8_t factor, std::uint64_t limit) {
  ClientError error;
  error.kind = ErrorKind::parsec_iterations;
  error.number = factor;
  error.limit = limit;
  return finish(std::move(error));
}

}  // namespace dbupdate::store::mysql
