// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TCP stream under a connection: dialing with keep-alive, whole writes
// that never raise SIGPIPE, reads, and the non-blocking liveness read. The
// only file of the client that makes sockets; a TLS stream (tls_stream.h)
// takes one over and moves its bytes on the same descriptor.
// Failure texts name the operation, the network, the addresses and the cause,
// e.g. "dial tcp 127.0.0.1:1: connect: connection refused".

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/mysql/byte_stream.h"
#include "store/mysql/host_port.h"

namespace dbupdate::store::mysql {

// Bounds on the waits of one connection; zero means none of the client's own.
struct TimeLimits {
  std::chrono::seconds connect{0};  // each connect attempt
  std::chrono::seconds read{0};     // each wait for bytes from the server
  std::chrono::seconds write{0};    // each wait for room to send
};

class TcpSocket final : public ByteStream {
 public:
  TcpSocket() = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  ~TcpSocket() override;

  // Connects to `address` ("host:port" or "[v6]:port"), trying each address
  // the name resolves to, each attempt given up after `limits.connect`
  // ("dial tcp A: i/o timeout"), and switches on TCP keep-alive: 15 s idle
  // before the first probe, 15 s between probes. Reads and writes that wait
  // longer than `limits.read` / `limits.write` fail with "read tcp L->R: i/o
  // timeout" / "write tcp L->R: i/o timeout" and `timed_out` set.
  static std::expected<TcpSocket, base::Error> dial(const ServerAddress& address, TimeLimits limits = {});

  // Adopts a connected descriptor (tests).
  static TcpSocket adopt(int fd);

  int fd() const { return fd_; }

  std::expected<void, WriteFailure> write_all(std::string_view bytes) override;
  // At the end of the stream the cause reads "EOF".
  std::expected<std::size_t, ReadFailure> read_some(char* out, std::size_t capacity) override;
  std::expected<void, base::Error> check_alive() override;
  std::expected<void, base::Error> close() override;
  bool is_open() const override { return fd_ >= 0; }

  // "local->remote", and the remote address alone, as failure texts show them.
  std::string endpoints() const { return local_ + "->" + remote_; }
  const std::string& remote_address() const { return remote_; }
  // The start of a failure text: "read tcp local->remote: read: ".
  std::string describe(std::string_view operation) const;
  // The text of a wait that the time limit ended: "read tcp local->remote: i/o timeout".
  std::string timed_out_text(std::string_view operation) const;

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::string local_;
  std::string remote_;
};

}  // namespace dbupdate::store::mysql
