// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/command.h"

#include <string>
#include <utility>

#include "store/mysql/messages.h"

namespace dbupdate::store::mysql {

namespace {

// Definitions up to their EOF packet, dropped. An error packet among them
// leaves the rest of the reply unread.
Machine<void> skip_until_eof(Channel& channel) {
  while (true) {
    auto packet = co_await channel.read(Framing::Keep::prefix);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    if (first_byte(*packet) == kErrHeader) {
      co_return std::unexpected(ConnectionError{error_from_err_packet(*packet), false, LinkState::reply_unread});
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
  if (kind != kOkHeader && kind != kErrHeader) co_return out_of_step(client_error(ErrorKind::malformed_packet));
  co_return ConnectionResult<void>{};
}

// The most bytes of rows that a query's answer may bring to be kept.
constexpr std::size_t kMaxKeptRowBytes = 1024 * 1024;

// The reply to COM_QUERY or COM_STMT_EXECUTE: OK, ERR, a LOCAL INFILE
// request, or result sets (column definitions, then rows, each block ending
// with EOF; the rows' EOF carries the status that tells whether more results
// follow), all dropped but the first OK's affected rows and, given `rows`,
// the text rows of the first result set.
Machine<std::uint64_t> read_result(Channel& channel, Rows* rows = nullptr) {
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
      if (!ok) co_return out_of_step(std::move(ok.error()));
      if (first_result) affected_rows = ok->affected_rows;
      status = ok->status_flags;
    } else if (kind == kErrHeader) {
      co_return failure(error_from_err_packet(reply));
    } else if (kind == kLocalInfileHeader) {
      if (auto refused = co_await refuse_local_infile(channel); !refused) co_return std::unexpected(refused.error());
      co_return failure(client_error(ErrorKind::local_infile_refused));
    } else {
      auto columns = decode_column_count(reply);
      if (!columns) co_return out_of_step(columns.error());
      if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
      const bool keep = rows != nullptr && first_result;
      std::size_t kept_bytes = 0;
      while (true) {
        auto row = co_await channel.read(keep ? Framing::Keep::whole : Framing::Keep::prefix);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (first_byte(*row) == kErrHeader) co_return failure(error_from_err_packet(*row));
        if (is_eof_packet(*row)) {
          status = eof_status_flags(*row);
          break;
        }
        if (!keep) continue;
        kept_bytes += row->size();
        if (kept_bytes > kMaxKeptRowBytes) co_return out_of_step(client_error(ErrorKind::rows_too_large));
        auto fields = decode_text_row(*row, *columns);
        if (!fields) co_return out_of_step(std::move(fields.error()));
        rows->push_back(std::move(*fields));
      }
    }
    first_result = false;
    if ((status & kServerMoreResultsExist) == 0) break;
  }
  co_return affected_rows;
}

// A command's first packet, sequence id 0.
auto write_command(Channel& channel, std::string_view payload, LogWriteFailure log = LogWriteFailure::when_partial) {
  channel.framing.start_command();
  return channel.write(payload, log);
}

}  // namespace

Machine<void> ping_machine(Channel& channel) {
  if (auto written = co_await write_command(channel, encode_com_ping()); !written) co_return written;
  auto reply = co_await channel.read();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) co_return failure(error_from_err_packet(*reply));
  if (auto ok = decode_ok(*reply); !ok) co_return failure(std::move(ok.error()));
  co_return ConnectionResult<void>{};
}

Machine<std::uint64_t> query_machine(Channel& channel, std::string_view statement) {
  if (auto written = co_await write_command(channel, encode_com_query(statement)); !written) {
    co_return std::unexpected(written.error());
  }
  co_return co_await read_result(channel);
}

Machine<Rows> select_machine(Channel& channel, std::string_view statement) {
  if (auto written = co_await write_command(channel, encode_com_query(statement)); !written) {
    co_return std::unexpected(written.error());
  }
  Rows rows;
  if (auto read = co_await read_result(channel, &rows); !read) co_return std::unexpected(std::move(read.error()));
  co_return rows;
}

Machine<std::uint64_t> prepared_statement_machine(Channel& channel, std::string_view statement,
                                                  std::string_view parameter) {
  if (auto written = co_await write_command(channel, encode_com_stmt_prepare(statement), LogWriteFailure::always);
      !written) {
    // Whatever stopped the prepare, the statement cannot have run.
    co_return bad_connection(std::move(written.error().error));
  }
  auto reply = co_await channel.read();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) co_return failure(error_from_err_packet(*reply));
  auto prepared = decode_prepare_ok(*reply);
  if (!prepared) co_return out_of_step(std::move(prepared.error()));
  // Without CLIENT_DEPRECATE_EOF each block of definitions ends with an EOF packet.
  if (prepared->parameter_count > 0) {
    if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
  }
  if (prepared->column_count > 0) {
    if (auto skipped = co_await skip_until_eof(channel); !skipped) co_return std::unexpected(skipped.error());
  }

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
  switch (channel.state_after(result)) {
    case LinkState::reply_unread: Channel::log(client_error(ErrorKind::busy_buffer).text); break;
    case LinkState::usable: (void)co_await write_command(channel, encode_com_stmt_close(prepared->statement_id)); break;
    case LinkState::closed: break;
  }
  co_return result;
}

Machine<void> quit_machine(Channel& channel) {
  // Whatever becomes of it, the connection is closed next.
  (void)co_await write_command(channel, encode_com_quit(), LogWriteFailure::never);
  co_return ConnectionResult<void>{};
}

}  // namespace dbupdate::store::mysql
