// SPDX-License-Identifier: Apache-2.0
#pragma once

// The login, free of I/O: greeting in, handshake response out, then the
// authentication (an auth switch answered once, caching_sha2's
// fast and full paths, sha256_password's key, client_ed25519's signature,
// parsec's ext-salt request and signed answer), until the server's OK or
// error. With TLS wanted, the SSL request goes out after the greeting, the
// machine asks for the stream to be switched to TLS, and the handshake
// response follows with the next sequence id.

#include <string_view>

#include "store/mysql/auth.h"
#include "store/mysql/machine.h"

namespace dbupdate::store::mysql {

enum class TlsUse {
  never,      // the plain protocol; CLIENT_SSL is never announced
  if_offered,  // TLS when the server announces CLIENT_SSL, else plain
  required,   // TLS, or the login fails before anything derived from the password is sent
};

struct LoginSettings {
  std::string_view user;
  std::string_view password;
  std::string_view database;  // empty: log in without selecting one
  TlsUse tls = TlsUse::never;
  // Over plain TCP, caching_sha2_password's full authentication and
  // sha256_password send the password encrypted with an RSA key. That key
  // is `server_public_key` (PEM) when set; otherwise the server's own, only
  // when `may_ask_server_key`: a key handed over on an unprotected
  // connection may be anyone's. Without either the login is refused before
  // the encrypted password is sent.
  std::string_view server_public_key;
  bool may_ask_server_key = false;
  // The digests and the RSA encryption (tests make them fail).
  const Crypto* crypto = &openssl_crypto();
};

// Fails with the greeting's texts (messages.h), the server's error, the
// plugin refusals (auth.h; the old-style switch request, a lone 0xFE, gets
// the old-password one), "malformed packet" for a reply that does not
// fit the login, a second auth switch, an unreadable parsec ext-salt or
// bytes that arrive ahead of the TLS handshake, parsec's iteration refusal, "the server does not offer TLS, ..." when
// TLS is required, the refusal of the RSA exchange above, the crypto's failures ("out of memory", before anything
// derived from the password is written; the connection is closed), the framing's and the stream's failures, and a bad
// connection when the greeting cannot be read. On success the channel's packet limit is the client's own.
Machine<void> login_machine(Channel& channel, LoginSettings settings);

}  // namespace dbupdate::store::mysql
