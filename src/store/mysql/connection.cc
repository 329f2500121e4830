#include "store/mysql/connection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/outside_text.h"
#include "console/log_line.h"
#include "store/mysql/auth.h"
#include "store/mysql/packet.h"
#include "store/mysql/socket.h"

namespace dbupdate::store::mysql {

namespace {

void log(std::string_view message, const std::source_location& where = std::source_location::current()) {
  console::log_line("[mysql]", message, where);
}

std::unexpected<ConnectionError> failure(std::string_view text) {
  return std::unexpected(ConnectionError{Error{std::string(text)}, false});
}
std::unexpected<ConnectionError> failure(Error error) {
  return std::unexpected(ConnectionError{std::move(error), false});
}
std::unexpected<ConnectionError> bad_connection(std::string cause) {
  return std::unexpected(ConnectionError{Error{std::move(cause)}, true});
}

unsigned char first_byte(std::string_view payload) { return static_cast<unsigned char>(payload[0]); }

}  // namespace

ConnectionResult<std::unique_ptr<Connection>> Connection::open(const ConnectionParams& params) {
  const ConnectionOptions& options = params.options;
  auto socket =
      TcpSocket::dial(params.address, TimeLimits{options.connect_timeout, options.read_timeout, options.write_timeout});
  // Not a bad connection: nothing is gained by dialing again at once.
  if (!socket) return failure(std::move(socket.error()));
  return open_on(std::make_unique<TcpSocket>(std::move(*socket)), params);
}

ConnectionResult<std::unique_ptr<Connection>> Connection::open_on(std::unique_ptr<ByteStream> stream,
                                                                  const ConnectionParams& params) {
  std::unique_ptr<Connection> connection(new Connection(std::move(stream)));
  if (auto done = connection->log_in(params); !done) {
    connection->close_socket();
    return std::unexpected(std::move(done.error()));
  }
  return connection;
}

Connection::~Connection() { close_socket(); }

void Connection::close_socket() {
  buffer_pos_ = buffer_end_ = 0;
  if (auto closed = stream_->close(); !closed) log(closed.error().text);
}

std::expected<void, ByteStream::ReadFailure> Connection::read_exact(char* out, std::size_t size) {
  constexpr std::size_t kReadChunk = 64 * 1024;
  std::size_t done = 0;
  while (done < size) {
    if (buffer_pos_ < buffer_end_) {
      const std::size_t take = std::min(size - done, buffer_end_ - buffer_pos_);
      std::memcpy(out + done, buffer_.get() + buffer_pos_, take);
      buffer_pos_ += take;
      done += take;
      continue;
    }
    // Large remainders go straight into the caller's memory.
    const std::size_t want = size - done;
    std::expected<std::size_t, ByteStream::ReadFailure> n;
    if (want >= kReadChunk) {
      n = stream_->read_some(out + done, want);
      if (n) done += *n;
    } else {
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
      buffer_pos_ = buffer_end_ = 0;
      n = stream_->read_some(buffer_.get(), kReadChunk);
      if (n) buffer_end_ = *n;
    }
    if (!n) {
      if (n.error().end_of_stream && done > 0) n.error().cause = base::Error{"unexpected EOF"};
      return std::unexpected(std::move(n.error()));
    }
  }
  return {};
}

std::expected<void, base::Error> Connection::check_alive() {
  if (buffer_pos_ < buffer_end_) return std::unexpected(base::Error{"unexpected read from socket"});
  return stream_->check_alive();
}

ConnectionResult<void> Connection::log_in(const ConnectionParams& params) {
  sequence_ = 0;
  reply_packets_ = 0;
  auto packet = read_packet();
  if (!packet) {
    // A greeting that cannot be read proves nothing was done on the server.
    if (packet.error().error.text == kInvalidConnection) return bad_connection(std::string(kInvalidConnection));
    return std::unexpected(std::move(packet.error()));
  }
  auto greeting = decode_greeting(*packet);
  if (!greeting) return failure(std::move(greeting.error()));

  std::string plugin = greeting->auth_plugin.empty() ? std::string(kNativePassword) : greeting->auth_plugin;
  auto response = first_auth_response(plugin, params.password, greeting->nonce);
  if (!response) {
    log("could not use requested auth plugin '" + base::escape_outside_text(plugin) + "': " + response.error().text);
    plugin = kNativePassword;
    response = scramble_native_password(params.password, greeting->nonce);
  }

  HandshakeResponse handshake;
  handshake.capabilities = client_capabilities(greeting->capabilities, !params.database.empty(), response->size());
  handshake.user = params.user;
  handshake.auth_response = *response;
  handshake.database = params.database;
  handshake.auth_plugin = plugin;
  if (auto written = write_packet(encode_handshake_response(handshake)); !written) return written;

  if (auto done = finish_authentication(std::move(plugin), std::move(greeting->nonce), params.password); !done) {
    return done;
  }
  max_packet_ = kClientMaxPacket;
  return {};
}

ConnectionResult<void> Connection::finish_authentication(std::string plugin, std::string nonce,
                                                         std::string_view password) {
  bool switched = false;
  while (true) {
    auto packet = read_packet();
    if (!packet) return std::unexpected(std::move(packet.error()));
    const std::string& reply = *packet;
    switch (first_byte(reply)) {
      case kOkHeader:
        if (auto ok = decode_ok(reply); !ok) return failure(std::move(ok.error()));
        return {};
      case kErrHeader:
        return failure(error_from_err_packet(reply));
      case kEofHeader: {
        // Authentication switch: answered once; a second one is refused.
        if (switched) return failure(kMalformedPacket);
        switched = true;
        auto request = decode_auth_switch(reply);
        if (!request) return failure(std::move(request.error()));
        plugin = std::move(request->plugin);
        nonce = std::move(request->nonce);
        auto response = first_auth_response(plugin, password, nonce);
        if (!response) return failure(std::move(response.error()));
        if (auto written = write_packet(*response); !written) return written;
        break;
      }
      case kAuthMoreDataHeader: {
        const std::string_view data = std::string_view(reply).substr(1);
        std::string key;
        if (plugin == kCachingSha2Password) {
          if (data.size() == 1 && static_cast<unsigned char>(data[0]) == kCachingSha2FastAuthOk) break;
          if (data.size() != 1 || static_cast<unsigned char>(data[0]) != kCachingSha2FullAuth) {
            return failure(kMalformedPacket);
          }
          // Full authentication over the plain connection: ask for the
          // server's RSA key, then send the password encrypted with it.
          const std::string request(1, static_cast<char>(kCachingSha2RequestPublicKey));
          if (auto written = write_packet(request); !written) return written;
          auto key_packet = read_packet();
          if (!key_packet) return std::unexpected(std::move(key_packet.error()));
          if (first_byte(*key_packet) == kErrHeader) return failure(error_from_err_packet(*key_packet));
          if (first_byte(*key_packet) != kAuthMoreDataHeader) return failure(kMalformedPacket);
          key = key_packet->substr(1);
        } else if (plugin == kSha256Password) {
          // The key the first response asked for.
          key = data;
        } else {
          return failure(kMalformedPacket);
        }
        auto encrypted = encrypt_password(key, password, nonce);
        if (!encrypted) return failure(std::move(encrypted.error()));
        if (auto written = write_packet(*encrypted); !written) return written;
        break;
      }
      default:
        return failure(kMalformedPacket);
    }
  }
}

ConnectionResult<void> Connection::write_command(std::string_view payload, LogUnwrittenCause log_cause) {
  if (is_closed()) {
    log(kInvalidConnection);
    return bad_connection(std::string(kInvalidConnection));
  }
  if (reply_pending_) {
    log(kBusyBuffer);
    return bad_connection(std::string(kBusyBuffer));
  }
  sequence_ = 0;
  reply_packets_ = 0;
  return write_packet(payload, log_cause);
}

ConnectionResult<void> Connection::write_packet(std::string_view payload, LogUnwrittenCause log_cause) {
  if (payload.size() > max_packet_) {
    return failure("packet for query is too large: " + std::to_string(payload.size()) +
                   " bytes, the client's limit is " + std::to_string(max_packet_) + " bytes");
  }
  if (check_before_write_) {
    // The idle connection may have been closed by the server meanwhile;
    // finding out now, before anything is written, lets the statement go to
    // a fresh connection instead.
    check_before_write_ = false;
    if (auto alive = check_alive(); !alive) {
      log("closing bad idle connection: " + alive.error().text);
      close_socket();
      return bad_connection(std::move(alive.error().text));
    }
  }
  out_.clear();
  append_packets(out_, payload, sequence_);
  auto written = stream_->write_all(out_);
  if (written) return {};
  close_socket();
  if (written.error().written == 0) {
    if (log_cause == LogUnwrittenCause::yes) log(written.error().cause.text);
    return bad_connection(std::move(written.error().cause.text));
  }
  log(written.error().cause.text);
  return failure(kInvalidConnection);
}

ConnectionResult<std::string> Connection::read_packet(Keep keep) {
  std::string payload;
  std::size_t total = 0;
  bool first = true;
  while (true) {
    unsigned char header[kPacketHeaderSize];
    if (auto read = read_exact(reinterpret_cast<char*>(header), sizeof header); !read) {
      log(read.error().cause.text);
      close_socket();
      return failure(kInvalidConnection);
    }
    const PacketHeader head = decode_packet_header(header);
    if (head.sequence_id != sequence_) {
      close_socket();
      return failure(head.sequence_id > sequence_ ? kOutOfSyncLater : kOutOfSyncEarlier);
    }
    ++sequence_;
    if (++reply_packets_ > kMaxReplyPackets) {
      const std::string text = std::string(kReplyTooLong);
      log(text);
      close_socket();
      return failure(text);
    }
    if (head.payload_length == 0) {
      if (first) {
        log(kMalformedPacket);
        close_socket();
        return failure(kMalformedPacket);
      }
      return payload;  // the empty packet after a full-length one
    }
    total += head.payload_length;
    if (keep == Keep::whole && total > kMaxKeptPayload) {
      log(kPacketTooLarge);
      close_socket();
      return failure(kPacketTooLarge);
    }
    // Past the kept prefix, the piece is read through a scratch buffer.
    std::size_t to_read = head.payload_length;
    const std::size_t kept = payload.size() < kMaxKeptPayload ? std::min(to_read, kMaxKeptPayload - payload.size()) : 0;
    const std::size_t start = payload.size();
    payload.resize(start + kept);
    auto read = read_exact(payload.data() + start, kept);
    to_read -= kept;
    while (read && to_read > 0) {
      char scratch[16 * 1024];
      const std::size_t piece = std::min(to_read, sizeof scratch);
      read = read_exact(scratch, piece);
      to_read -= piece;
    }
    if (!read) {
      log(read.error().end_of_stream ? std::string("unexpected EOF") : read.error().cause.text);
      close_socket();
      return failure(kInvalidConnection);
    }
    first = false;
    if (head.payload_length < kMaxPacketPayload) return payload;
  }
}

ConnectionResult<void> Connection::ping() {
  if (auto written = write_command(encode_com_ping()); !written) return written;
  reply_pending_ = true;
  auto reply = read_packet();
  reply_pending_ = false;
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) return failure(error_from_err_packet(*reply));
  if (auto ok = decode_ok(*reply); !ok) return failure(std::move(ok.error()));
  return {};
}

ConnectionResult<std::uint64_t> Connection::execute(std::string_view statement) {
  if (auto written = write_command(encode_com_query(statement)); !written) return std::unexpected(written.error());
  return read_result();
}

ConnectionResult<std::uint64_t> Connection::execute_prepared(std::string_view statement, std::string_view parameter) {
  if (auto written = write_command(encode_com_stmt_prepare(statement), LogUnwrittenCause::yes); !written) {
    // Whatever stopped the prepare, the statement cannot have run.
    return bad_connection(std::move(written.error().error.text));
  }
  reply_pending_ = true;
  auto reply = read_packet();
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (first_byte(*reply) == kErrHeader) {
    reply_pending_ = false;
    return failure(error_from_err_packet(*reply));
  }
  auto prepared = decode_prepare_ok(*reply);
  if (!prepared) {
    close_socket();
    return failure(std::move(prepared.error()));
  }
  // Without CLIENT_DEPRECATE_EOF each block of definitions ends with an EOF packet.
  if (prepared->parameter_count > 0) {
    if (auto skipped = skip_until_eof(); !skipped) return std::unexpected(std::move(skipped.error()));
  }
  if (prepared->column_count > 0) {
    if (auto skipped = skip_until_eof(); !skipped) return std::unexpected(std::move(skipped.error()));
  }
  reply_pending_ = false;

  ConnectionResult<std::uint64_t> result;
  if (prepared->parameter_count != 1) {
    result = failure("the statement takes " + std::to_string(prepared->parameter_count) +
                     " parameters, but 1 was given");
  } else if (auto written = write_command(encode_com_stmt_execute_one_string(prepared->statement_id, parameter));
             !written) {
    result = std::unexpected(std::move(written.error()));
  } else {
    result = read_result();
  }
  // The server keeps every prepared statement until it is closed (and
  // counts it against max_prepared_stmt_count); it sends no reply. A
  // connection that is gone has taken its statements with it.
  if (!is_closed()) (void)write_command(encode_com_stmt_close(prepared->statement_id));
  return result;
}

ConnectionResult<void> Connection::skip_until_eof() {
  while (true) {
    auto packet = read_packet(Keep::prefix);
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (first_byte(*packet) == kErrHeader) return failure(error_from_err_packet(*packet));
    if (is_eof_packet(*packet)) return {};
  }
}

ConnectionResult<std::uint64_t> Connection::read_result() {
  reply_pending_ = true;
  std::uint64_t affected_rows = 0;
  bool first_result = true;
  ConnectionResult<std::uint64_t> outcome;
  while (true) {
    auto packet = read_packet();
    if (!packet) return std::unexpected(std::move(packet.error()));
    const std::string& reply = *packet;
    std::uint16_t status = 0;
    const unsigned char kind = first_byte(reply);
    if (kind == kOkHeader) {
      auto ok = decode_ok(reply);
      if (!ok) {
        close_socket();
        return failure(std::move(ok.error()));
      }
      if (first_result) affected_rows = ok->affected_rows;
      status = ok->status_flags;
    } else if (kind == kErrHeader) {
      reply_pending_ = false;
      return failure(error_from_err_packet(reply));
    } else if (kind == kLocalInfileHeader) {
      if (auto refused = refuse_local_infile(); !refused) return std::unexpected(std::move(refused.error()));
      reply_pending_ = false;
      return failure(kLocalInfileRefused);
    } else {
      if (auto columns = decode_column_count(reply); !columns) {
        close_socket();
        return failure(std::move(columns.error()));
      }
      // Column definitions, then rows, each block ending with EOF; the
      // rows' EOF carries the status that tells whether more results follow.
      if (auto skipped = skip_until_eof(); !skipped) return std::unexpected(std::move(skipped.error()));
      while (true) {
        auto row = read_packet(Keep::prefix);
        if (!row) return std::unexpected(std::move(row.error()));
        if (first_byte(*row) == kErrHeader) {
          reply_pending_ = false;
          return failure(error_from_err_packet(*row));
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
  reply_pending_ = false;
  return affected_rows;
}

ConnectionResult<void> Connection::refuse_local_infile() {
  // A server may ask for any file of the client's in answer to any
  // statement. No file is opened: an empty packet says "no content", the
  // server ends the statement, and its answer (OK or ERR) is dropped.
  if (auto written = write_packet(std::string_view{}); !written) return written;
  auto reply = read_packet();
  if (!reply) return std::unexpected(std::move(reply.error()));
  const unsigned char kind = first_byte(*reply);
  if (kind != kOkHeader && kind != kErrHeader) {
    close_socket();
    return failure(kMalformedPacket);
  }
  return {};
}

void Connection::quit() {
  if (is_closed()) return;
  sequence_ = 0;
  check_before_write_ = false;
  out_.clear();
  append_packets(out_, encode_com_quit(), sequence_);
  (void)stream_->write_all(out_);
  close_socket();
}

}  // namespace dbupdate::store::mysql
