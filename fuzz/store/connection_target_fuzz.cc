// SPDX-License-Identifier: Apache-2.0
// The connection-target reader on any text: parameters or a refusal.
#include <cstdint>
#include <string_view>

#include "store/mysql/connection_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::store::mysql;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  if (auto params = read_connection_target(target)) {
    (void)split_host_port(params->address.text);
  }
  return 0;
}
