// SPDX-License-Identifier: Apache-2.0
// Fuzzes the response-head parser with arbitrary bytes, under a small head
// limit and the real one. Beyond not crashing: a final head always has a
// status of 200 or more, and input within the limit is never refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feed/response_head.h"

using namespace dbupdate::feed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit : {std::size_t{64}, kMaxResponseHeadBytes}) {
    auto head = parse_response_head(bytes, limit);
    if (head && *head && (*head)->status < 200) std::abort();
    if (!head && size <= limit) std::abort();
  }
  return 0;
}
