// SPDX-License-Identifier: Apache-2.0
// The connection-options reader on any text: options or a refusal that names
// an option and never holds a value's bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/mysql/connection_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::store::mysql;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = read_connection_options(text);
  if (options) {
    // Whatever was accepted is within the documented bounds.
    for (auto limit : {options->connect_timeout, options->read_timeout, options->write_timeout}) {
      if (limit.count() < 0 || limit > kMaxTimeLimit) std::abort();
    }
    if (options->ssl_cert.empty() != options->ssl_key.empty()) std::abort();
  } else {
    const std::string_view error = options.error().text;
    if (!error.starts_with("invalid DSN: connection option '")) std::abort();
    // The refusal's text stays short whatever the input's length.
    if (error.size() > 600) std::abort();
  }
  return 0;
}
