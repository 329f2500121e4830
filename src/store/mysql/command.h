// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands, free of I/O: each writes one command (sequence id 0) and
// reads its reply, leaving the channel's state saying what the connection
// is fit for afterwards. Failures: the server's error (the connection stays
// usable), "malformed packet" for a reply that does not fit the command
// (the connection is closed), the framing's and the stream's failures (see
// channel.h), and the refusal of a LOCAL INFILE request.

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/mysql/machine.h"
#include "store/mysql/messages.h"

namespace dbupdate::store::mysql {

// The rows of a query's answer, in the order the server sent them.
using Rows = std::vector<TextRow>;

// COM_PING; success on the server's OK.
Machine<void> ping_machine(Channel& channel);

// COM_QUERY with `statement` byte for byte; rows and further results are
// read and dropped. The affected-rows value of the first OK.
Machine<std::uint64_t> query_machine(Channel& channel, std::string_view statement);

// COM_QUERY with `statement`, a query whose answer is read: the text rows
// of its first result set (none for an answer without one); further results
// are dropped. Fails also with "the server sent more than 1048576 bytes of
// rows" (the connection is closed) and "malformed packet" for a row that
// does not hold the announced fields.
Machine<Rows> select_machine(Channel& channel, std::string_view statement);

// COM_STMT_PREPARE, COM_STMT_EXECUTE with `parameter` as one string, then
// COM_STMT_CLOSE (no reply) unless the connection is closed or busy by then.
// The affected-rows value of the execute's OK. Any failure to write the
// prepare is a bad connection: the statement cannot have run.
Machine<std::uint64_t> prepared_statement_machine(Channel& channel, std::string_view statement,
                                                  std::string_view parameter);

// COM_QUIT; no answer is awaited.
Machine<void> quit_machine(Channel& channel);

}  // namespace dbupdate::store::mysql
