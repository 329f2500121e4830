// SPDX-License-Identifier: Apache-2.0
#pragma once

// libcurl's allocations, made through functions of ours that count the ones
// that fail. libcurl reports many a failed allocation as something else
// ("Unsupported proxy syntax", "Couldn't resolve proxy", "No URL set"); a
// count that moved during an exchange says what really happened.

#include <curl/curl.h>

#include <cstdint>

namespace dbupdate::feed {

// Starts libcurl with the counting allocator, once per process; later calls
// give the first call's result.
CURLcode start_curl_once();

// How many of libcurl's allocations have failed so far, in any thread.
std::uint64_t failed_curl_allocations();

}  // namespace dbupdate::feed
