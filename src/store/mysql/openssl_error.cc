// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/openssl_error.h"

#include <openssl/err.h>

namespace dbupdate::store::mysql {

void clear_openssl_errors() { ERR_clear_error(); }

std::string openssl_failure_cause(std::string_view when_empty) {
  // The first error queued is the deepest one: the cause; the ones after it
  // are the callers' "this failed because that failed".
  unsigned long first = 0;
  bool out_of_memory = false;
  while (const unsigned long code = ERR_get_error()) {
    if (first == 0) first = code;
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) out_of_memory = true;
  }
  if (out_of_memory) return "out of memory";
  if (first == 0) return std::string(when_empty);
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? std::string(reason) : "error " + std::to_string(ERR_GET_REASON(first));
}

}  // namespace dbupdate::store::mysql
