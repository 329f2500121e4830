// SPDX-License-Identifier: Apache-2.0
#include "feed/curl_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace dbupdate::feed {

namespace {

std::atomic<std::uint64_t> failures{0};

void* counted(void* block, bool asked) {
  if (block == nullptr && asked) failures.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* counted_malloc(std::size_t size) { return counted(std::malloc(size), size != 0); }
void* counted_realloc(void* block, std::size_t size) { return counted(std::realloc(block, size), size != 0); }
void* counted_calloc(std::size_t count, std::size_t size) {
  return counted(std::calloc(count, size), count != 0 && size != 0);
}
char* counted_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(counted_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void plain_free(void* block) { std::free(block); }

}  // namespace

CURLcode start_curl_once() {
  static const CURLcode started = curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, plain_free,
                                                       counted_realloc, counted_strdup, counted_calloc);
  return started;
}

std::uint64_t failed_curl_allocations() { return failures.load(std::memory_order_relaxed); }

}  // namespace dbupdate::feed
