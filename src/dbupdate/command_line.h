// SPDX-License-Identifier: Apache-2.0
#pragma once

// The arguments the job answers without running: the usage text, the
// version and the check (check.h). Every other argument is ignored, so a
// scheduler's command line that carries something else still runs the job
// unchanged; only the check, which must try what a run would, takes no
// other argument.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dbupdate {

enum class Request { run, help, version, check, misuse };

// What `arguments` (the command line without the program name) ask for: the
// first argument that is exactly "--help", "-h", "--version" or "--check"
// decides; without one the job runs. "--check" among other arguments is a
// misuse.
Request request_from(std::span<const char* const> arguments);

// The text for a misuse, for standard error: the first argument beside
// "--check" (escaped), and where to find the usage.
std::string misuse_text(std::span<const char* const> arguments);

// The exit status of a misuse.
inline constexpr int kMisuseStatus = 2;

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
