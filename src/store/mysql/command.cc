// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/command.h"

#include <string>
#include <utility>

#include "store/mysql/messages.h"

namespace dbupdate::store::mysql {

namespace {

// A reply that cannot be read as what the command expects: the stream's
// place in the reply is lost, so the connection goes.
std::unexpected<ConnectionError> out_of_step(Channel& channel, ClientError error) {
  channel.state = LinkState::closed;
  return failure(std::move(error));
}

// Definitions up to their EOF packet, dropped. An error packet among them
// leaves the rest of the reply unread.
Machine<void> skip_until_eof(Channel& channel) {
  while (true) {
    auto packet = co_await channel.read(Framing::Keep::prefix);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    if (first_byte(*packet) == kErrHeader) {
      channel.state = LinkState::reply_unread;
      co_return failure(error_from_err_packet(*packet));
    }
    if (is_eof_packet(*packet)) co_return ConnectionResult<void>{};
  }
}

// A server may ask for any file of the client's in answer to any statement.
// No file is opened: an empty packet says "no content", the server ends the
// statement, and its answer (OK or ERR) is dropped.
Machine<void> refuse_local_infile(Channel& channel) {
  if (auto written = co_await channel.write(std::string_view{}); !written) co_return written;
  auto reply = co_await channel.read();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const unsigned char kind = first_byte(*reply);
  if (kind != kOkHeader && kind != kErrHeader) co_return out_of_step(channel, client_error(ErrorKind::malformed_packet));
  co_return ConnectionResult<void>{};
}

// The reply to COM_QUERY or COM_STMT_EXECUTE: OK, ERR, a LOCAL INFILE
// request, or result sets (column definitions, then rows, each block ending
// with EOF; the rows' EOF carries the status that tells whether more results
// follow), all dropped but the first OK's affected rows.
Machine<std::uint64_t> read_result(Channel& channel) {
  channel.state = LinkState::reply_unread;
  std::uint64_t affected_rows = 0;
  bool first_result = true;
  while (true) {
    auto packet = co_await channel.read();
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    const std::string reply = std::move(*packet);
    std::uint16_t status = 0;
    const unsigned char kind = first_byte(reply);
    if (kind == kOkHeader) {
      auto ok = decode_ok(reply);
      if (!ok) co_return out_of_step(channel, std::move(ok.error()));
      if (first_result) affected_rows = ok->affected_rows;
      status = ok->status_flags;
    } else if (kind == kErrHeader) {
      channel.state = LinkState::usable;
      co_return failure(error_from_err_packet(reply));
    } else if (kind == kLocalInfileHeader) {
      if (auto refused = co_await refuse_local_infile(channel); !refused) co_return std::unexpected(refused.error());
      channel.state = LinkState::usable;
      co_return failure(client_error(ErrorKind::local_infile_refused));
    } else {
      if (auto columns = decode_column_count(reply); !columns) co_return out_of_step(channel, columns.error());
      if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
      while (true) {
        auto row = co_await channel.read(Framing::Keep::prefix);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (first_byte(*row) == kErrHeader) {
          channel.state = LinkState::usable;
          co_return failure(error_from_err_packet(*row));
        }
        if (is_eof_packet(*row)) {
          status = eof_status_flags(*row);
          break;
        }
      }
    }
    first_result = false;
    if ((status & kServerMoreResultsExist) == 0) break;
  }
  channel.state = LinkState::usable;
  co_return affected_rows;
}

// A command's first packet, sequence id 0.
auto write_command(Channel& channel, std::string_view payload, LogWriteFailure log = LogWriteFailure::when_partial) {
  channel.framing.start_exchange();
  return channel.write(payload, log);
}

}  // namespace

Machine<void> ping_exchange(Channel& channel) {
  if (auto written = co_await write_command(channel, encode_com_ping()); !written) co_return written;
  auto reply = co_await channel.read();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) co_return failure(error_from_err_packet(*reply));
  if (auto ok = decode_ok(*reply); !ok) co_return failure(std::move(ok.error()));
  co_return ConnectionResult<void>{};
}

Machine<std::uint64_t> query_exchange(Channel& channel, std::string_view statement) {
  if (auto written = co_await write_command(channel, encode_com_query(statement)); !written) {
    co_return std::unexpected(written.error());
  }
  co_return co_await read_result(channel);
}

Machine<std::uint64_t> prepared_exchange(Channel& channel, std::string_view statement, std::string_view parameter) {
  if (auto written = co_await write_command(channel, encode_com_stmt_prepare(statement), LogWriteFailure::always);
      !written) {
    // Whatever stopped the prepare, the statement cannot have run.
    co_return bad_connection(std::move(written.error().error));
  }
  channel.state = LinkState::reply_unread;
  auto reply = co_await channel.read();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) {
    channel.state = LinkState::usable;
    co_return failure(error_from_err_packet(*reply));
  }
  auto prepared = decode_prepare_ok(*reply);
  if (!prepared) co_return out_of_step(channel, std::move(prepared.error()));
  // Without CLIENT_DEPRECATE_EOF each block of definitions ends with an EOF packet.
  if (prepared->parameter_count > 0) {
    if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
  }
  if (prepared->column_count > 0) {
    if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
  }
  channel.state = LinkState::usable;

  ConnectionResult<std::uint64_t> result;
  if (prepared->parameter_count != 1) {
    result = failure(parameter_count_error(prepared->parameter_count));
  } else if (auto written = co_await write_command(
                 channel, encode_com_stmt_execute_one_string(prepared->statement_id, parameter));
             !written) {
    result = std::unexpected(std::move(written.error()));
  } else {
    result = co_await read_result(channel);
  }
  // The server keeps every prepared statement until it is closed (and
  // counts it against max_prepared_stmt_count); it sends no reply. A
  // connection that is gone has taken its statements with it.
  if (channel.state == LinkState::reply_unread) {
    Channel::log(client_error(ErrorKind::busy_buffer).text);
  } else if (channel.state == LinkState::usable) {
    (void)co_await write_command(channel, encode_com_stmt_close(prepared->statement_id));
  }
  co_return result;
}

Machine<void> quit_exchange(Channel& channel) {
  // Whatever becomes of it, the connection is closed next.
  (void)co_await write_command(channel, encode_com_quit(), LogWriteFailure::never);
  co_return ConnectionResult<void>{};
}

}  // namespace dbupdate::store::mysql
