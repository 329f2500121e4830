// SPDX-License-Identifier: Apache-2.0
#include "fake_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dbupdate::store::testing {

namespace {

void put_int(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string xor_with(std::string a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

EVP_PKEY* test_key() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

}  // namespace

bool FakePeer::read_exact(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Packet> FakePeer::read_packet() {
  unsigned char header[4];
  if (!read_exact(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  Packet packet;
  const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
  packet.sequence_id = header[3];
  packet.payload.resize(length);
  if (!read_exact(packet.payload.data(), length)) return std::nullopt;
  return packet;
}

bool FakePeer::write_packet(std::uint8_t sequence_id, std::string_view payload) {
  return write_raw(packet(sequence_id, payload));
}

bool FakePeer::write_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakePeer::at_eof() {
  char byte;
  return ::recv(fd_, &byte, 1, 0) == 0;
}

void FakePeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      const int index = accepted_++;
      std::lock_guard lock(mutex_);
      sessions_.emplace_back([this, fd, index] {
        FakePeer peer(fd);
        script_(peer, index);
        peer.close();
      });
    }
  });
}

void FakeServer::join() {
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& session : sessions_) session.join();
  sessions_.clear();
}

FakeServer::~FakeServer() {
  join();
  ::close(listen_fd_);
}

std::string packet(std::uint8_t sequence_id, std::string_view payload) {
  std::string bytes;
  put_int(bytes, payload.size(), 3);
  bytes.push_back(static_cast<char>(sequence_id));
  bytes.append(payload);
  return bytes;
}

std::string greeting_payload(std::string_view nonce, std::string_view plugin, std::uint8_t protocol,
                             std::uint32_t capabilities) {
  std::string out;
  out.push_back(static_cast<char>(protocol));
  out.append("8.0.36-fake").push_back('\0');
  put_int(out, 42, 4);
  out.append(nonce.substr(0, 8));
  out.push_back('\0');
  put_int(out, capabilities & 0xFFFF, 2);
  out.push_back(static_cast<char>(255));
  put_int(out, 0x0002, 2);
  put_int(out, capabilities >> 16, 2);
  out.push_back(static_cast<char>(21));
  out.append(10, '\0');
  out.append(nonce.substr(8)).push_back('\0');
  out.append(plugin).push_back('\0');
  return out;
}

std::string ok_payload(std::uint64_t affected_rows, std::uint16_t status) {
  std::string out(1, '\0');
  out.push_back(static_cast<char>(affected_rows));
  out.push_back('\0');
  put_int(out, status, 2);
  put_int(out, 0, 2);
  return out;
}

std::string err_payload(std::uint16_t code, std::string_view state, std::string_view message) {
  std::string out(1, static_cast<char>(0xFF));
  put_int(out, code, 2);
  if (!state.empty()) out.append("#").append(state);
  out.append(message);
  return out;
}

std::string eof_payload(std::uint16_t status) {
  std::string out(1, static_cast<char>(0xFE));
  put_int(out, 0, 2);
  put_int(out, status, 2);
  return out;
}

std::optional<ParsedHandshake> parse_handshake(std::string_view p) {
  ParsedHandshake h;
  if (p.size() < 32) return std::nullopt;
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8 |
                                      static_cast<unsigned char>(p[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + 3])) << 24);
  };
  h.capabilities = u32(0);
  h.max_packet = u32(4);
  h.charset = static_cast<unsigned char>(p[8]);
  std::size_t pos = 32;
  const auto nul_string = [&](std::string& out) {
    const std::size_t end = p.find('\0', pos);
    if (end == std::string_view::npos) return false;
    out = p.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  if (!nul_string(h.user) || pos >= p.size()) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(p[pos++]);
  if (h.capabilities & 0x00200000 && length == 0xFC) {
    length = static_cast<unsigned char>(p[pos]) | static_cast<unsigned char>(p[pos + 1]) << 8;
    pos += 2;
  }
  if (pos + length > p.size()) return std::nullopt;
  h.auth_response = p.substr(pos, length);
  pos += length;
  if ((h.capabilities & 0x8) && !nul_string(h.database)) return std::nullopt;
  if ((h.capabilities & 0x80000) && !nul_string(h.plugin)) return std::nullopt;
  h.attributes_follow = pos < p.size();
  return h;
}

bool native_scramble_matches(std::string_view response, std::string_view password, std::string_view nonce) {
  if (password.empty()) return response.empty();
  const std::string stored = digest(EVP_sha1(), digest(EVP_sha1(), password));
  const std::string candidate = xor_with(std::string(response), digest(EVP_sha1(), nonce.substr(0, 20), stored));
  return response.size() == 20 && digest(EVP_sha1(), candidate) == stored;
}

bool caching_sha2_scramble_matches(std::string_view response, std::string_view password, std::string_view nonce) {
  if (password.empty()) return response.empty();
  const std::string stored = digest(EVP_sha256(), digest(EVP_sha256(), password));
  const std::string candidate = xor_with(std::string(response), digest(EVP_sha256(), stored, nonce.substr(0, 20)));
  return response.size() == 32 && digest(EVP_sha256(), candidate) == stored;
}

std::string test_public_key_pem() {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, test_key());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::optional<std::string> decrypt_with_test_key(std::string_view ciphertext) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(test_key(), nullptr);
  std::optional<std::string> result;
  std::size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &length, in, ciphertext.size()) == 1) {
    std::string out(length, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in, ciphertext.size()) == 1) {
      out.resize(length);
      result = out;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

void accept_login(FakePeer& peer) {
  peer.write_packet(0, greeting_payload(kNonce, "mysql_native_password"));
  if (peer.read_packet()) peer.write_packet(2, ok_payload());
}

}  // namespace dbupdate::store::testing
