// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two arguments the job answers without running: the usage text and the
// version. Every other argument is ignored, so a scheduler's command line
// that carries something else still runs the job unchanged.

#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"

namespace dbupdate {

enum class Request { run, help, version };

// What `arguments` (the command line without the program name) ask for: the
// first argument that is exactly "--help", "-h" or "--version" decides;
// without one the job runs.
Request request_from(std::span<const char* const> arguments);

// The usage text that "--help" prints, ending in a line feed.
std::string_view usage_text();

// "dbupdate " and the build's version on the first line, then the copyright
// and licence lines; every line ends in a line feed.
std::string_view version_text();

// Writes `text` whole to standard output; fails with
// "cannot write to standard output: " and the system's reason, so that a
// full disk or a closed pipe is not taken for success.
std::expected<void, base::Error> write_to_standard_output(std::string_view text);

}  // namespace dbupdate
