// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "store/mysql/openssl_error.h"

namespace dbupdate::store::mysql {

namespace {

MemoryFailureStop memory_failure_stop = nullptr;

void* allocate(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) memory_failure_stop();
  return block;
}

void* reallocate(void* block, std::size_t size, const char*, int) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) memory_failure_stop();
  return moved;
}

void release(void* block, const char*, int) { std::free(block); }

}  // namespace

std::expected<void, base::Error> start_tls_library(MemoryFailureStop stop) {
  memory_failure_stop = stop;
  // Refused once the library has allocated (a test program, say); it then
  // keeps the C library's allocator and its own recovery.
  (void)CRYPTO_set_mem_functions(allocate, reallocate, release);
  clear_openssl_errors();
  constexpr std::uint64_t kParts = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                   OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                   OPENSSL_INIT_LOAD_CONFIG;
  if (OPENSSL_init_ssl(kParts, nullptr) != 1) {
    return std::unexpected(base::Error{openssl_failure_cause("out of memory")});
  }
  // The first fetch loads the default provider: done here as well, so that
  // its failure is the start's.
  for (const char* name : {"SHA1", "SHA256"}) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) return std::unexpected(base::Error{openssl_failure_cause("out of memory")});
    EVP_MD_free(md);
  }
  return {};
}

}  // namespace dbupdate::store::mysql
