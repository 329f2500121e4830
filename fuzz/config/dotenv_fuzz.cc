#include <cstdint>
#include <string_view>

#include "config/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = dbupdate::config::parse_dotenv(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (entries) {
    for (const auto& [name, value] : *entries) {
      (void)name;
      (void)value;
    }
  }
  return 0;
}
