#pragma once

// The TCP stream under a connection: dialing with keep-alive, whole writes
// that never raise SIGPIPE, reads, and the non-blocking liveness read.
// Failure texts name the operation, the network, the addresses and the cause,
// e.g. "dial tcp 127.0.0.1:1: connect: connection refused".

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "console/error.h"

namespace dbupdate::store::mysql {

class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  ~TcpSocket();

  // Connects to `address` ("host:port" or "[v6]:port"), trying each address
  // the name resolves to, with no time limit of its own, and switches on
  // TCP keep-alive: 15 s idle before the first probe, 15 s between probes.
  static std::expected<TcpSocket, Error> dial(std::string_view address);

  // Adopts a connected descriptor (tests).
  static TcpSocket adopt(int fd);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  struct WriteFailure {
    std::size_t written;  // bytes that went out before the failure
    Error cause;
  };
  // Writes all of `bytes`; on failure says how much went out.
  std::expected<void, WriteFailure> write_all(std::string_view bytes);

  struct ReadFailure {
    bool end_of_stream;
    Error cause;  // "EOF" / "unexpected EOF" at the end of the stream, else the network text
  };
  // Reads exactly `size` bytes into `out`.
  std::expected<void, ReadFailure> read_exact(char* out, std::size_t size);

  // The liveness check of a connection that sat idle: one read of at most
  // one byte, without waiting. Nothing to read means alive; otherwise the
  // cause: "EOF", "unexpected read from socket", or the socket's error.
  std::expected<void, Error> check_alive();

  // Closes the descriptor; the cause when the close itself fails.
  std::expected<void, Error> close();

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  std::string describe(std::string_view operation) const;

  int fd_ = -1;
  std::string local_;
  std::string remote_;
  // Bytes read ahead of the caller; a reply is taken in big reads so each
  // packet costs few system calls.
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
};

}  // namespace dbupdate::store::mysql
