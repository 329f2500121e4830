// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/login.h"

#include <string>
#include <utility>

#include "base/outside_text.h"
#include "store/mysql/auth.h"
#include "store/mysql/messages.h"

namespace dbupdate::store::mysql {

namespace {

// The client's limit on one packet it sends, once the login is done.
constexpr std::size_t kClientMaxPacket = 4 * 1024 * 1024;

// Inside TLS the password goes as it is, NUL-terminated, as the protocol does.
std::string password_in_clear(std::string_view password) {
  std::string clear(password);
  clear.push_back('\0');
  return clear;
}

// The first answer for `plugin`; inside TLS, sha256_password sends the
// password at once instead of asking for the server's RSA key.
std::expected<std::string, ClientError> first_answer(std::string_view plugin, std::string_view password,
                                                     std::string_view nonce, bool secure, const Crypto& crypto) {
  if (secure && plugin == kSha256Password) return password_in_clear(password);
  return first_auth_response(plugin, password, nonce, crypto);
}

}  // namespace

Machine<void> login_machine(Channel& channel, LoginSettings settings) {
  channel.framing.start_command();
  channel.max_packet = kMaxPacketPayload;
  auto packet = co_await channel.read();
  if (!packet) {
    // A greeting that cannot be read proves nothing was done on the server.
    if (packet.error().error.kind == ErrorKind::invalid_connection) co_return bad_connection(packet.error().error);
    co_return std::unexpected(std::move(packet.error()));
  }
  auto greeting = decode_greeting(*packet);
  if (!greeting) co_return failure(std::move(greeting.error()));

  const bool server_offers_tls = (greeting->capabilities & capability::kSsl) != 0;
  if (settings.tls == TlsUse::required && !server_offers_tls) {
    co_return failure(client_error(ErrorKind::tls_not_offered));
  }
  const bool use_tls = settings.tls != TlsUse::never && server_offers_tls;

  const Crypto& crypto = *settings.crypto;
  std::string plugin = greeting->auth_plugin.empty() ? std::string(kNativePassword) : greeting->auth_plugin;
  auto response = first_answer(plugin, settings.password, greeting->nonce, use_tls, crypto);
  if (!response && is_plugin_refusal(response.error())) {
    Channel::log("could not use requested auth plugin '" + base::escape_outside_text(plugin) +
                 "': " + response.error().text);
    plugin = kNativePassword;
    response = scramble_native_password(settings.password, greeting->nonce, crypto);
  }
  // A scramble that could not be computed ends the login before anything
  // is written: no partial or empty response goes out in its place.
  if (!response) co_return out_of_step(std::move(response.error()));

  HandshakeResponse handshake;
  handshake.capabilities = client_capabilities(greeting->capabilities, !settings.database.empty(), response->size());
  if (use_tls) {
    // Bytes already waiting would be read as if they came through TLS: a
    // peer on the path could inject them. Nothing may precede the handshake.
    if (channel.framing.has_unread_input()) co_return out_of_step(client_error(ErrorKind::malformed_packet));
    handshake.capabilities |= capability::kSsl;
    if (auto written = co_await channel.write(encode_ssl_request(handshake.capabilities)); !written) {
      co_return written;
    }
    if (auto switched = co_await channel.switch_to_tls(); !switched) co_return switched;
  }
  handshake.user = settings.user;
  handshake.auth_response = *response;
  handshake.database = settings.database;
  handshake.auth_plugin = plugin;
  if (auto written = co_await channel.write(encode_handshake_response(handshake)); !written) co_return written;

  std::string nonce = std::move(greeting->nonce);
  bool switched = false;
  // parsec's first answer, an empty packet, asks for the ext-salt: the
  // server's next packet is that (or its refusal), whatever its first byte.
  bool parsec_salt_due = plugin == kParsec;
  while (true) {
    auto read = co_await channel.read();
    if (!read) co_return std::unexpected(std::move(read.error()));
    const std::string reply = std::move(*read);
    if (parsec_salt_due && first_byte(reply) != kErrHeader) {
      parsec_salt_due = false;
      // The server may put 0x01 ahead of plugin data to escape it.
      std::string_view ext_salt = reply;
      if (first_byte(reply) == kAuthMoreDataHeader) ext_salt.remove_prefix(1);
      auto salt = decode_parsec_salt(ext_salt);
      if (!salt) co_return failure(std::move(salt.error()));
      auto answer = parsec_response(settings.password, nonce, *salt, crypto);
      if (!answer) co_return out_of_step(std::move(answer.error()));
      if (auto written = co_await channel.write(*answer); !written) co_return written;
      continue;
    }
    switch (first_byte(reply)) {
      case kOkHeader:
        if (auto ok = decode_ok(reply); !ok) co_return failure(std::move(ok.error()));
        channel.max_packet = kClientMaxPacket;
        co_return ConnectionResult<void>{};
      case kErrHeader: co_return failure(error_from_err_packet(reply));
      case kEofHeader: {
        // Authentication switch: answered once; a second one is refused.
        if (switched) co_return failure(client_error(ErrorKind::malformed_packet));
        switched = true;
        if (reply.size() == 1) {
          // The old-style switch request, a lone 0xFE: it asks for old
          // password authentication, which is refused like an explicit switch.
          co_return failure(refused_plugin(kOldPassword));
        }
        auto request = decode_auth_switch(reply);
        if (!request) co_return failure(std::move(request.error()));
        plugin = std::move(request->plugin);
        nonce = std::move(request->data);
        auto answer = first_answer(plugin, settings.password, nonce, channel.secure, crypto);
        if (!answer) co_return out_of_step(std::move(answer.error()));
        if (auto written = co_await channel.write(*answer); !written) co_return written;
        parsec_salt_due = plugin == kParsec;
        break;
      }
      case kAuthMoreDataHeader: {
        const std::string_view data = std::string_view(reply).substr(1);
        if (plugin != kCachingSha2Password && plugin != kSha256Password) {
          co_return failure(client_error(ErrorKind::malformed_packet));
        }
        const bool full_authentication = plugin == kCachingSha2Password;
        if (full_authentication) {
          if (data.size() == 1 && static_cast<unsigned char>(data[0]) == kCachingSha2FastAuthOk) break;
          if (data.size() != 1 || static_cast<unsigned char>(data[0]) != kCachingSha2FullAuth) {
            co_return failure(client_error(ErrorKind::malformed_packet));
          }
        }
        if (channel.secure) {
          if (auto written = co_await channel.write(password_in_clear(settings.password)); !written) co_return written;
          break;
        }
        // Over plain TCP the password goes encrypted with an RSA key: the
        // pinned one, or the server's when asking for it is allowed.
        std::string key;
        if (!settings.server_public_key.empty()) {
          key = settings.server_public_key;
        } else if (!settings.may_ask_server_key) {
          co_return out_of_step(client_error(ErrorKind::rsa_exchange_refused));
        } else if (full_authentication) {
          const std::string key_request(1, static_cast<char>(kCachingSha2RequestPublicKey));
          if (auto written = co_await channel.write(key_request); !written) co_return written;
          auto key_packet = co_await channel.read();
          if (!key_packet) co_return std::unexpected(std::move(key_packet.error()));
          if (first_byte(*key_packet) == kErrHeader) co_return failure(error_from_err_packet(*key_packet));
          if (first_byte(*key_packet) != kAuthMoreDataHeader) {
            co_return failure(client_error(ErrorKind::malformed_packet));
          }
          key = key_packet->substr(1);
        } else {
          // sha256_password: the key the first response asked for.
          key = data;
        }
        auto encrypted = encrypt_password(key, settings.password, nonce, crypto);
        if (!encrypted) co_return out_of_step(std::move(encrypted.error()));
        if (auto written = co_await channel.write(*encrypted); !written) co_return written;
        break;
      }
      default: co_return failure(client_error(ErrorKind::malformed_packet));
    }
  }
}

}  // namespace dbupdate::store::mysql
