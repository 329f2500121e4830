// SPDX-License-Identifier: Apache-2.0
#pragma once

// Protocol exchanges free of I/O. An exchange (a login, one command and its
// reply) is written as a coroutine over a Channel; it never touches a
// stream. Driven through Machine, it answers each event with the Step it
// needs next: bytes to write, more bytes to read, the switch of the stream
// to TLS, or its end (done with a result, or failed with an error that says
// whether the command provably never took effect). The byte mover
// (connection.h) performs each step on a ByteStream and reports back.
//
//   Machine<T> m = some_exchange(channel, ...);
//   for (Step s = m.start(); s.want is write/read/switch_to_tls;) {
//     write:          s = ok ? m.on_written() : m.on_write_failed(failure);
//     read:           n = read_some(m.input_space()); s = ok ? m.on_read(n) : m.on_read_failed(failure);
//     switch_to_tls:  s = m.on_switched_to_tls(outcome);
//   }
//   m.take_result();  // after done or failed
//
// Failures of reading (the stream's or the framing's) and of writing are
// turned into the client's failures here, with their log lines, once for
// every exchange.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/client_error.h"
#include "store/mysql/packet.h"

namespace dbupdate::store::mysql {

struct ConnectionError {
  ClientError error;
  // The command provably never took effect: the SQL layer may try it again
  // on another connection.
  bool bad_connection = false;
};

template <typename T>
using ConnectionResult = std::expected<T, ConnectionError>;

inline std::unexpected<ConnectionError> failure(ClientError error) {
  return std::unexpected(ConnectionError{std::move(error), false});
}
inline std::unexpected<ConnectionError> bad_connection(ClientError error) {
  return std::unexpected(ConnectionError{std::move(error), true});
}

// What a connection is fit for once an exchange has ended.
enum class LinkState {
  usable,
  reply_unread,  // part of a reply was left unread: the next command meets "busy buffer"
  closed,        // the connection is broken or out of step: it must be closed
};

enum class Want { write, read, switch_to_tls, done, failed };

struct Step {
  Want want;
  std::string_view bytes;  // Want::write: all of these; valid until the next event
};

// Which write failures get a log line with the stream's cause.
enum class LogWriteFailure {
  when_partial,  // after part of the packet went out
  always,        // also when nothing went out
  never,
};

// The protocol's side of one connection: framing and sequence ids, the
// packet being written, and what the connection is fit for. Exchanges run on
// it one after another; it outlives each of them.
class Channel {
 public:
  Framing framing;
  LinkState state = LinkState::usable;
  // The client's limit on one packet it sends.
  std::size_t max_packet = kMaxPacketPayload;
  // The stream has been switched to TLS.
  bool secure = false;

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

  Pending pending_ = Pending::none;
  std::coroutine_handle<> waiting_;  // the exchange (or sub-exchange) that awaits I/O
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

// A running exchange. Every machine coroutine takes its Channel as its first
// parameter; the machine reads its requests from there. An exchange may
// await another one (`co_await skip_until_eof(channel)`): the inner one then
// runs to its end on the same channel and hands back its result.
template <typename T>
class Machine {
 public:
  struct promise_type {
    template <typename... Args>
    explicit promise_type(Channel& channel, Args&&...) : channel(&channel) {}

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
        const std::coroutine_handle<> next = done.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };

    Machine get_return_object() { return Machine(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(ConnectionResult<T> value) { result = std::move(value); }
    // Only allocation failure can get here; it belongs to the caller.
    void unhandled_exception() { std::rethrow_exception(std::current_exception()); }

    Channel* channel;
    std::coroutine_handle<> continuation;  // the exchange awaiting this one
    std::optional<ConnectionResult<T>> result;
  };

  Machine(Machine&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Machine& operator=(Machine&&) = delete;
  Machine(const Machine&) = delete;
  ~Machine() {
    if (handle_) handle_.destroy();
  }

  Step start() { return advance(handle_); }

  // Where the bytes of the next read go.
  std::span<char> input_space() { return channel().framing.input_space(); }
  Step on_read(std::size_t count) {
    channel().framing.input_added(count);
    if (!channel().take_payload()) return Step{Want::read, {}};
    return advance(channel().waiting_);
  }
  Step on_read_failed(const ByteStream::ReadFailure& failure) {
    channel().read_failed(failure);
    return advance(channel().waiting_);
  }
  Step on_written() { return advance(channel().waiting_); }
  Step on_write_failed(const ByteStream::WriteFailure& failure) {
    channel().write_failed(failure);
    return advance(channel().waiting_);
  }
  Step on_switched_to_tls(std::expected<void, base::Error> outcome) {
    channel().switched_to_tls(std::move(outcome));
    return advance(channel().waiting_);
  }

  // The result, once the last step was done or failed.
  ConnectionResult<T> take_result() { return std::move(*handle_.promise().result); }

  // Awaited by another exchange.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    handle_.promise().continuation = parent;
    return handle_;
  }
  ConnectionResult<T> await_resume() { return take_result(); }

 private:
  explicit Machine(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Channel& channel() { return *handle_.promise().channel; }

  Step advance(std::coroutine_handle<> next) {
    channel().pending_ = Channel::Pending::none;
    next.resume();
    if (handle_.done()) return Step{handle_.promise().result->has_value() ? Want::done : Want::failed, {}};
    switch (channel().pending_) {
      case Channel::Pending::write:
        return Step{Want::write, channel().out_};
      case Channel::Pending::switch_to_tls:
        return Step{Want::switch_to_tls, {}};
      case Channel::Pending::read:
      case Channel::Pending::none:
        break;
    }
    return Step{Want::read, {}};
  }

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace dbupdate::store::mysql
