// SPDX-License-Identifier: Apache-2.0
#pragma once

// The allocations of libcurl, made through functions of ours that count the
// ones that fail: libcurl reports many a failed allocation as something else
// ("Unsupported proxy syntax", "No URL set"), and a count that moved during
// a request says what really happened. The TLS library's allocations can be
// counted the same way; the job itself stops at the first one that fails
// (src/store/mysql/tls_library.h), so only a process that goes on after one,
// such as a test, asks for that.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace dbupdate::feed {

// Starts libcurl with the counting allocator, once per process; later calls
// give the first call's result.
CURLcode start_curl_once();

// How many allocations of libcurl (and of the TLS library, once counted)
// have failed so far, in any thread.
std::uint64_t failed_library_allocations();

// Makes the TLS library allocate through the counting allocator; false when
// it has allocated already, as it then refuses another allocator.
bool count_tls_allocations();

// For tests: from now on every allocation of libcurl or the TLS library of at
// least `size` bytes fails (0: none does).
void fail_library_allocations_of_at_least(std::size_t size);

}  // namespace dbupdate::feed
