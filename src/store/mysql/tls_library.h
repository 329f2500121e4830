// SPDX-License-Identifier: Apache-2.0
#pragma once

// The start of OpenSSL's libssl and libcrypto for the whole process (the
// MySQL client's TLS and the feed's HTTP library share them). Left to
// itself the library starts on its first use, deep inside a call (the
// login's first digest, the first handshake), and a failed allocation there
// leaves it half made: later calls then fail with unrelated reasons ("CA
// signature digest algorithm too weak", "unsupported") or crash in its lock
// code. So it starts once, at the start of the process, and every
// allocation it makes from then on goes through an allocator that stops the
// job on failure, as the job's own allocations do: a failed allocation
// inside the library is never met by its own recovery code.

#include <expected>

#include "base/error.h"

namespace dbupdate::store::mysql {

// Called when an allocation inside the library fails; does not return.
using MemoryFailureStop = void (*)();

// Installs the allocator (before the library's first allocation; a process
// in which the library has already allocated keeps its own), then starts
// the libraries with their error strings, configuration, ciphers and
// digests, and fetches the digests the login uses. Fails with "out of
// memory" or the library's reason.
std::expected<void, base::Error> start_tls_library(MemoryFailureStop stop);

}  // namespace dbupdate::store::mysql
