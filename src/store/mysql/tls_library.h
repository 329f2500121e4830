// SPDX-License-Identifier: Apache-2.0
#pragma once

// The start of OpenSSL's libssl and libcrypto for the whole process. Left to
// itself the library starts on its first use, deep inside a call (the
// login's first digest, the first handshake), where a failed allocation
// leaves it half made; started once at the start of the process, it either
// is whole or the job stops before anything else happens.

#include <expected>

#include "base/error.h"

namespace dbupdate::store::mysql {

// Starts the libraries, with their error strings, configuration, ciphers
// and digests, and fetches the digests the login uses. Fails with "out of
// memory" (the one way the start fails), or the library's reason.
std::expected<void, base::Error> start_tls_library();

}  // namespace dbupdate::store::mysql
