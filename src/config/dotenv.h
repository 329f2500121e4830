// SPDX-License-Identifier: Apache-2.0
#pragma once

// The .env loader: reads KEY=VALUE lines into the process environment without
// overriding any variable the environment already holds. The accepted syntax
// is documented in the man page dbupdate(1) ("THE .ENV FILE").

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dbupdate::config {

using Error = base::Error;

// Limits far beyond any real settings file (a few hundred bytes); passing
// any of them fails the load.
inline constexpr std::size_t kDotenvLineLimit = 65'535;     // bytes of one line before its line feed
inline constexpr std::size_t kDotenvFileLimit = 1 << 20;    // bytes of the whole file
inline constexpr std::size_t kDotenvValueLimit = 1 << 20;   // bytes of one value after expansion
inline constexpr std::size_t kDotenvValuesLimit = 16 << 20; // bytes of all values of the file together

// The parsed entries in order of first definition; a later line with the
// same name has replaced the earlier value.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses the whole content of a .env file. Fails on a line of 65,536 bytes or
// more before its line feed, on a line that is neither blank, a comment, nor
// holds "=" or ":" after comment removal, and when a value after reference
// expansion, or all values together, pass their limits.
std::expected<DotenvEntries, Error> parse_dotenv(std::string_view content);

// Sets every entry whose name is not already in the environment (even with
// an empty value). Entries the environment refuses are skipped silently.
void apply_dotenv(const DotenvEntries& entries);

// Reads the file at `path` whole, parses it, and applies it. On any failure
// nothing from the file has been set. Only a regular file is read (a FIFO,
// a device or a directory fails at once, the open never blocks); a line of
// 65,536 bytes or more fails the load, and a file larger than
// kDotenvFileLimit is not read at all.
std::expected<void, Error> load_dotenv(const char* path = ".env");

}  // namespace dbupdate::config
