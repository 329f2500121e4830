// SPDX-License-Identifier: Apache-2.0
#pragma once

// The allocations of libcurl and of the TLS library, made through functions
// of ours that count the ones that fail. Both libraries report many a failed
// allocation as something else ("Unsupported proxy syntax", "No URL set",
// "internal error", "decode error"); a count that moved during an exchange
// says what really happened.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace dbupdate::feed {

// Starts libcurl with the counting allocator, once per process; later calls
// give the first call's result.
CURLcode start_curl_once();

// How many allocations of libcurl and the TLS library have failed so far, in
// any thread. The TLS library's are counted from before its first
// allocation (the hook is set during static initialisation; the library
// refuses it later), unless something allocated through it even earlier.
std::uint64_t failed_library_allocations();

// Whether the TLS library's allocations go through the counting allocator.
bool tls_allocations_counted();

// For tests: from now on every allocation of libcurl or the TLS library of at
// least `size` bytes fails (0: none does).
void fail_library_allocations_of_at_least(std::size_t size);

}  // namespace dbupdate::feed
