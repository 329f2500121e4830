// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/command_line.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "base/outside_text.h"
#include "console/print.h"

namespace dbupdate {

namespace {

constexpr std::string_view kUsage =
    "Usage: dbupdate [--check | --help | --version]\n"
    "\n"
    "Rebuilds the MySQL table phish of known phishing domains from the\n"
    "phishing-domain feed and reports each step on standard output.\n"
    "Run it in a directory that holds a .env file: it reads the database\n"
    "settings (DB_USER, DB_PASS, DB_HOST, DB_PORT, DATABASE) from the .env\n"
    "file of the working directory, unless the environment already sets them.\n"
    "\n"
    "      --check    try the settings, the database and the feed as a run\n"
    "                 would, without changing the table; one line per check,\n"
    "                 exit status 0 when none failed, 1 when one did\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "--check takes no other argument. Any other argument is ignored: the job\n"
    "runs as without arguments.\n"
    "See man dbupdate for the settings, the output and the exit status.\n";

// DBUPDATE_VERSION and DBUPDATE_COPYRIGHT_YEAR come from the top entry of
// debian/changelog (src/dbupdate/CMakeLists.txt). The lines after the first
// are the copyright and licence notice that GNU programs print.
constexpr std::string_view kVersion = "dbupdate " DBUPDATE_VERSION
                                      "\n"
                                      "Copyright (C) " DBUPDATE_COPYRIGHT_YEAR
                                      " the dbupdate authors\n"
                                      "License: Apache License 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
                                      "This is free software: you are free to change and redistribute it.\n"
                                      "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace

Request request_from(std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    if (argument == nullptr) break;
    const std::string_view text(argument);
    if (text == "--help" || text == "-h") return Request::help;
    if (text == "--version") return Request::version;
    if (text == "--check") return arguments.size() == 1 ? Request::check : Request::misuse;
  }
  return Request::run;
}

std::string misuse_text(std::span<const char* const> arguments) {
  std::string_view other;
  for (const char* argument : arguments) {
    if (argument != nullptr && std::string_view(argument) != "--check") {
      other = argument;
      break;
    }
  }
  return "dbupdate: --check takes no other argument, but was given '" + base::escape_outside_text(other) +
         "'\nTry 'dbupdate --help' for more information.\n";
}

std::string_view usage_text() { return kUsage; }

std::string_view version_text() { return kVersion; }

std::expected<void, base::Error> write_to_standard_output(std::string_view text) {
  if (const int cause = console::write_all(STDOUT_FILENO, text); cause != 0) {
    return std::unexpected(base::Error{std::string("cannot write to standard output: ") + std::strerror(cause)});
  }
  return {};
}

}  // namespace dbupdate
