// SPDX-License-Identifier: Apache-2.0
#pragma once

// The protocol's side of one connection, as the protocol machines (login.h,
// command.h) see it: framing and sequence ids, the packet being written,
// and what the connection is fit for. A machine awaits its reads, writes
// and the switch to TLS on the channel; the machine's driver (machine.h)
// hands each request to the byte mover and the outcome back. Failures of
// reading (the stream's or the framing's) and of writing are turned into
// the client's failures here, with their log lines, once for every machine.

#include <coroutine>
#include <cstddef>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/client_error.h"
#include "store/mysql/connection_error.h"
#include "store/mysql/link_state.h"
#include "store/mysql/packet.h"

namespace dbupdate::store::mysql {

// Which write failures get a log line with the stream's cause.
enum class LogWriteFailure {
  when_partial,  // after part of the packet went out
  always,        // also when nothing went out
  never,
};

// Machines run on a channel one after another; it outlives each of them.
class Channel {
 public:
  Framing framing;
  // The client's limit on one packet it sends.
  std::size_t max_packet = kMaxPacketPayload;
  // The stream has been switched to TLS.
  bool secure = false;

  // What the connection is fit for since the last machine ended.
  LinkState state() const { return state_; }
  // A read, a write or the switch to TLS failed: nothing more may go through.
  bool stream_broke() const { return stream_broke_; }

  // What the connection would be fit for if the running machine ended now
  // with `result` (for a machine that decides on its next packet by it).
  template <typename T>
  LinkState state_after(const ConnectionResult<T>& result) const {
    return link_after(stream_broke_, !result.has_value(), result ? LinkState::usable : result.error().leaves);
  }

  // co_await read(keep): the next payload, or the failure that ended the
  // reading (the connection is then closed).
  auto read(Framing::Keep keep = Framing::Keep::whole) { return ReadAwaiter{*this, keep}; }

  // co_await write(payload): the payload as packets with the next sequence
  // ids. Fails without writing when it exceeds max_packet; with a bad
  // connection and the stream's cause when nothing went out; with "invalid
  // connection" after part of it went out, or with the stream's cause when
  // its time limit ended the wait. Either write failure closes the
  // connection.
  auto write(std::string_view payload, LogWriteFailure log = LogWriteFailure::when_partial);

  // co_await switch_to_tls(): the byte mover has made the stream a TLS
  // stream, or says why not.
  auto switch_to_tls() { return TlsAwaiter{*this}; }

  // A client log line: "[mysql] <stamp> <file>:<line>: <message>".
  static void log(std::string_view message, const std::source_location& where = std::source_location::current());

 private:
  template <typename T>
  friend class Machine;

  enum class Pending { none, read, write, switch_to_tls };

  struct ReadAwaiter {
    Channel& channel;
    Framing::Keep keep;
    bool await_ready() {
      channel.keep_ = keep;
      return channel.take_payload();
    }
    void await_suspend(std::coroutine_handle<> waiting) { channel.suspend(Pending::read, waiting); }
    ConnectionResult<std::string> await_resume() {
      channel.pending_ = Pending::none;
      return std::move(channel.read_result_);
    }
  };
  struct WriteAwaiter {
    Channel& channel;
    bool await_ready() const { return !channel.write_result_; }  // refused before any write
    void await_suspend(std::coroutine_handle<> waiting) { channel.suspend(Pending::write, waiting); }
    ConnectionResult<void> await_resume() {
      channel.pending_ = Pending::none;
      return std::exchange(channel.write_result_, ConnectionResult<void>{});
    }
  };
  struct TlsAwaiter {
    Channel& channel;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> waiting) { channel.suspend(Pending::switch_to_tls, waiting); }
    ConnectionResult<void> await_resume() {
      channel.pending_ = Pending::none;
      return std::exchange(channel.tls_result_, ConnectionResult<void>{});
    }
  };

  void suspend(Pending pending, std::coroutine_handle<> waiting) {
    pending_ = pending;
    waiting_ = waiting;
  }
  // Moves a whole payload, or the framing's failure, into read_result_;
  // false while more bytes are needed.
  bool take_payload();
  void read_failed(const ByteStream::ReadFailure& failure);
  void write_failed(const ByteStream::WriteFailure& failure);
  void switched_to_tls(std::expected<void, base::Error> outcome);
  // The one place the state changes: when the outermost machine ends.
  template <typename T>
  void end_machine(const ConnectionResult<T>& result) {
    state_ = state_after(result);
  }

  LinkState state_ = LinkState::usable;
  bool stream_broke_ = false;  // a read, a write or the TLS switch failed: nothing more can go through
  Pending pending_ = Pending::none;
  std::coroutine_handle<> waiting_;  // the machine (or inner machine) that awaits I/O
  Framing::Keep keep_ = Framing::Keep::whole;
  ConnectionResult<std::string> read_result_;
  ConnectionResult<void> write_result_;
  ConnectionResult<void> tls_result_;
  LogWriteFailure log_write_failure_ = LogWriteFailure::when_partial;
  std::string out_;  // reused for every packet written
};

inline auto Channel::write(std::string_view payload, LogWriteFailure log) {
  log_write_failure_ = log;
  write_result_ = {};
  if (payload.size() > max_packet) {
    write_result_ = failure(statement_too_large(payload.size(), max_packet));
  } else {
    out_.clear();
    framing.append_packets(out_, payload);
  }
  return WriteAwaiter{*this};
}

}  // namespace dbupdate::store::mysql
