// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/channel.h"

#include "console/log_line.h"

namespace dbupdate::store::mysql {

void Channel::log(std::string_view message, const std::source_location& where) {
  console::log_line("[mysql]", message, where);
}

bool Channel::take_payload() {
  auto next = framing.next_payload(keep_);
  if (next && !*next) return false;
  if (next) {
    read_result_ = std::move(**next);
    return true;
  }
  // The stream is out of step with the protocol: nothing more can be read.
  const ErrorKind kind = next.error().kind;
  if (kind == ErrorKind::malformed_packet || kind == ErrorKind::packet_too_large || kind == ErrorKind::reply_too_long) {
    log(next.error().text);
  }
  stream_broke_ = true;
  read_result_ = out_of_step(std::move(next.error()));
  return true;
}

void Channel::read_failed(const ByteStream::ReadFailure& cause) {
  if (!cause.end_of_stream) {
    log(cause.cause.text);
  } else {
    log(framing.inside_packet() ? "unexpected EOF" : "EOF");
  }
  stream_broke_ = true;
  // A time limit that ran out says so itself; the connection is closed like
  // any broken one, and the command is not repeated (it may have taken effect).
  read_result_ = cause.timed_out ? out_of_step(network_error(cause.cause.text))
                                 : out_of_step(client_error(ErrorKind::invalid_connection));
}

void Channel::write_failed(const ByteStream::WriteFailure& cause) {
  stream_broke_ = true;
  if (cause.written == 0) {
    if (log_write_failure_ == LogWriteFailure::always) log(cause.cause.text);
    write_result_ = bad_connection(network_error(cause.cause.text));
    return;
  }
  if (log_write_failure_ != LogWriteFailure::never) log(cause.cause.text);
  write_result_ = cause.timed_out ? out_of_step(network_error(cause.cause.text))
                                  : out_of_step(client_error(ErrorKind::invalid_connection));
}

void Channel::switched_to_tls(std::expected<void, base::Error> outcome) {
  if (outcome) {
    secure = true;
    tls_result_ = {};
    return;
  }
  stream_broke_ = true;
  tls_result_ = out_of_step(tls_failed(outcome.error().text));
}

}  // namespace dbupdate::store::mysql
