// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scripted MySQL peer on 127.0.0.1 for what a real server cannot be made
// to do. Each accepted connection runs the script on a thread of its own;
// the script reads and writes whole packets and records what it saw.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dbupdate::store::testing {

struct Packet {
  std::uint8_t sequence_id = 0;
  std::string payload;
};

class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}

  // One packet as the client sent it (no joining); nothing at end of stream.
  std::optional<Packet> read_packet();
  // False once the client has gone and a write fails.
  bool write_packet(std::uint8_t sequence_id, std::string_view payload);
  bool write_raw(std::string_view bytes);
  // True when the client closed the stream and sent nothing more.
  bool at_eof();
  void close();

 private:
  bool read_exact(char* out, std::size_t size);
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakePeer&, int connection_index)>;

  explicit FakeServer(Script script);
  ~FakeServer();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }

  // Waits for every script to finish.
  void join();

 private:
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
};

// One packet as a server writes it: int<3> payload length, sequence id, payload.
std::string packet(std::uint8_t sequence_id, std::string_view payload);

// A greeting (HandshakeV10) with a 20-byte nonce and `plugin`.
std::string greeting_payload(std::string_view nonce, std::string_view plugin, std::uint8_t protocol = 10,
                             std::uint32_t capabilities = 0xF7FFFE | 0x00080000);
std::string ok_payload(std::uint64_t affected_rows = 0, std::uint16_t status = 0x0002);
std::string err_payload(std::uint16_t code, std::string_view state, std::string_view message);
std::string eof_payload(std::uint16_t status = 0x0002);

inline constexpr std::string_view kNonce = "abcdefghij0123456789";

// The handshake response's fields, as a server reads them.
struct ParsedHandshake {
  std::uint32_t capabilities = 0;
  std::uint32_t max_packet = 0;
  std::uint8_t charset = 0;
  std::string user;
  std::string auth_response;
  std::string database;
  std::string plugin;
  bool attributes_follow = false;
};
std::optional<ParsedHandshake> parse_handshake(std::string_view payload);

// Server-side checks of the scrambles, done the way a server verifies them
// (from the stored hash), not by computing the client's formula again.
bool native_scramble_matches(std::string_view response, std::string_view password, std::string_view nonce);
bool caching_sha2_scramble_matches(std::string_view response, std::string_view password, std::string_view nonce);

// A fixed RSA key pair for the RSA paths: the public half as PEM, and the
// decryption of what the client sent (OAEP, SHA-1).
std::string test_public_key_pem();
std::optional<std::string> decrypt_with_test_key(std::string_view ciphertext);

// Logs in a client on `peer` with mysql_native_password, whatever it sends.
void accept_login(FakePeer& peer);

}  // namespace dbupdate::store::testing
