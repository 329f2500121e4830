// SPDX-License-Identifier: Apache-2.0
#include "feed/library_memory.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace dbupdate::feed {

namespace {

// Routes library allocations through wrappers over the C allocator that tally failures in one
// process-wide counter and can refuse requests from a chosen size up. Two installers hand the
// wrappers to libcurl and to the TLS library, and each must run before its library first
// allocates. Both libraries share the counter and the threshold, so a moved count does not tell
// which of them failed.
std::atomic<std::uint64_t> failures{0};
std::atomic<std::size_t> refused_from_size{0};  // 0: none

bool refused(std::size_t size) {
  const std::size_t from = refused_from_size.load(std::memory_order_relaxed);
  return from != 0 && size >= from;
}

// A null result for zero bytes is legal and not a failure, so it is counted only when bytes were
// asked for.
void* counted(void* block, bool asked) {
  if (block == nullptr && asked) failures.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* counted_malloc(std::size_t size) { return counted(refused(size) ? nullptr : std::malloc(size), size != 0); }
// A refused call never reaches realloc, so the old block stays valid and still belongs to the
// caller, just as after a real failure.
void* counted_realloc(void* block, std::size_t size) {
  return counted(refused(size) ? nullptr : std::realloc(block, size), size != 0);
}
void* counted_calloc(std::size_t count, std::size_t size) {
  // Dividing avoids the overflow that the product could have. This test must stay ahead of
  // refused(count * size), which would otherwise judge a wrapped, small number.
  const bool too_large = count != 0 && size > static_cast<std::size_t>(-1) / count;
  return counted(too_large || refused(count * size) ? nullptr : std::calloc(count, size), count != 0 && size != 0);
}
char* counted_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(counted_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void plain_free(void* block) { std::free(block); }

void* tls_malloc(std::size_t size, const char*, int) { return counted_malloc(size); }
void* tls_realloc(void* block, std::size_t size, const char*, int) { return counted_realloc(block, size); }
void tls_free(void* block, const char*, int) { std::free(block); }

}  // namespace

CURLcode start_curl_once() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // for the result.
  static const CURLcode started = curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, plain_free, counted_realloc,
                                                       counted_strdup, counted_calloc);
  return started;
}

std::uint64_t failed_library_allocations() { return failures.load(std::memory_order_relaxed); }

bool count_tls_allocations() { return CRYPTO_set_mem_functions(tls_malloc, tls_realloc, tls_free) == 1; }

void fail_library_allocations_of_at_least(std::size_t size) { refused_from_size.store(size); }

}  // namespace dbupdate::feed
