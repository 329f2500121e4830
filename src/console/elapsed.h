// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace dbupdate::console {

// The elapsed-time text of a signed nanosecond count: "0s", "999ns",
// "1.5µs", "2.345678ms", "1m30.5s", "1h0m0s", "-1.5s".
std::string elapsed_text(std::int64_t nanoseconds);

}  // namespace dbupdate::console
