// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading OpenSSL's error queue. The queue is per thread and outlives the
// call that filled it: a failure left there by an earlier call (an
// allocation that failed during the login, say) would otherwise be read as
// the cause of a later, unrelated one. So the queue is emptied before each
// call whose failure is read, and read right after it.

#include <string>
#include <string_view>

namespace dbupdate::store::mysql {

// Empties the calling thread's error queue before a call whose failure is read.
void clear_openssl_errors();

// The cause of the failure of the OpenSSL call just made, from what it left
// in the queue: "out of memory" when an allocation failed anywhere in it,
// else the reason of the first error it queued, else `when_empty`. The queue
// is emptied.
std::string openssl_failure_cause(std::string_view when_empty = "unknown error");

}  // namespace dbupdate::store::mysql
