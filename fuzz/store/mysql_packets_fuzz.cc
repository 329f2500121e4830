// SPDX-License-Identifier: Apache-2.0
// Every packet decoder on the same payload: each must give a value or a
// clear error, never crash or read out of bounds.
#include <cstdint>
#include <string_view>

#include "store/mysql/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::store::mysql;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto greeting = decode_greeting(payload)) {
    (void)client_capabilities(greeting->capabilities, true, greeting->nonce.size());
  }
  (void)decode_ok(payload);
  (void)decode_err(payload);
  (void)error_from_err_packet(payload);
  (void)is_eof_packet(payload);
  (void)eof_status_flags(payload);
  (void)decode_auth_switch(payload);
  (void)decode_prepare_ok(payload);
  (void)decode_column_count(payload);
  // A row of a check's query, read as each column count from 1 to 4 (the
  // questions ask for up to three) and as more fields than bytes.
  for (std::uint64_t columns = 1; columns <= 4; ++columns) (void)decode_text_row(payload, columns);
  (void)decode_text_row(payload, std::uint64_t{size} + 1);
  return 0;
}
