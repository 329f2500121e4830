#pragma once

// The .env loader: reads KEY=VALUE lines into the process environment without
// overriding any variable the environment already holds. The accepted syntax
// is documented in README.md ("The .env file").

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/error.h"

namespace dbupdate::config {

// The parsed entries in order of first definition; a later line with the
// same name has replaced the earlier value.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses the whole content of a .env file. Fails on a line of 65,536 bytes or
// more before its line feed, and on a line that is neither blank, a comment,
// nor holds "=" or ":" after comment removal.
std::expected<DotenvEntries, Error> parse_dotenv(std::string_view content);

// Sets every entry whose name is not already in the environment (even with
// an empty value). Entries the environment refuses are skipped silently.
void apply_dotenv(const DotenvEntries& entries);

// Reads the file at `path` whole, parses it, and applies it. On any failure
// nothing from the file has been set.
std::expected<void, Error> load_dotenv(const char* path = ".env");

}  // namespace dbupdate::config
