// SPDX-License-Identifier: Apache-2.0
#pragma once

// The driver of a protocol machine (login.h, command.h), free of I/O.
// Driven through Machine, a machine answers each event with the Step it
// needs next: bytes to write, more bytes to read, the switch of the stream
// to TLS, or its end (done with a result, or failed with an error that says
// whether the command provably never took effect). The byte mover
// (connection.h) performs each step on a ByteStream and reports back; tests
// play byte scripts instead.
//
//   Machine<T> m = some_machine(channel, ...);
//   for (Step s = m.start(); s.want is write/read/switch_to_tls;) {
//     write:          s = ok ? m.on_written() : m.on_write_failed(failure);
//     read:           n = read_some(m.input_space()); s = ok ? m.on_read(n) : m.on_read_failed(failure);
//     switch_to_tls:  s = m.on_switched_to_tls(outcome);
//   }
//   m.take_result();  // after done or failed

#include <coroutine>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/channel.h"
#include "store/mysql/connection_error.h"

namespace dbupdate::store::mysql {

enum class Want { write, read, switch_to_tls, done, failed };

struct Step {
  Want want;
  std::string_view bytes;  // Want::write: all of these; valid until the next event
};

// A running protocol machine. Every machine coroutine takes its Channel as
// its first parameter; the machine reads its requests from there. A machine
// may await another one (`co_await skip_until_eof(channel)`): the inner one
// then runs to its end on the same channel and hands back its result. When
// the outermost one ends, the channel's state is set from how it ended.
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
    std::coroutine_handle<> continuation;  // the machine awaiting this one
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

  // Awaited by another machine.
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
    if (handle_.done()) {
      const ConnectionResult<T>& result = *handle_.promise().result;
      channel().end_machine(result);
      return Step{result.has_value() ? Want::done : Want::failed, {}};
    }
    switch (channel().pending_) {
      case Channel::Pending::write: return Step{Want::write, channel().out_};
      case Channel::Pending::switch_to_tls: return Step{Want::switch_to_tls, {}};
      case Channel::Pending::read:
      case Channel::Pending::none: break;
    }
    return Step{Want::read, {}};
  }

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace dbupdate::store::mysql
