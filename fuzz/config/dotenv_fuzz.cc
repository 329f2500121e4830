// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "config/dotenv.h"

// Any input parses or fails without a crash, and what it gives obeys the
// loader's bounds: each value within its limit, all values together within
// theirs, every name once and none holding "=" (which would split it when set).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::config;
  auto entries = parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  std::size_t total = 0;
  std::unordered_set<std::string_view> names;
  for (const auto& [name, value] : *entries) {
    total += value.size();
    if (value.size() > kDotenvValueLimit || total > kDotenvValuesLimit) __builtin_trap();
    if (!names.insert(name).second || name.find('=') != std::string::npos) __builtin_trap();
  }
  return 0;
}
