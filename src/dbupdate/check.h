// SPDX-License-Identifier: Apache-2.0
#pragma once

// The check: every setting tried the way a run would use it, without the
// run's statements. The .env file is loaded and the settings read as a run
// reads them; the database handle is opened and the connection checked with
// the run's login, TLS, keys and time limits; then, instead of the run's
// statements, the store's read-only questions show whether phish and the
// account's rights are as the statements need them. The feed's /v2/dbsize
// is asked and its body decoded as a run does; of /v2/all only the head of
// the answer is read. Nothing is written to the table or the server.

#include <expected>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "dbupdate/run_parts.h"

namespace dbupdate {

// What a line of the check says: all is well, a warning, or a failure.
enum class CheckLevel { ok, warning, failure };

// Writes one line (its line feed included) of `level` to standard output.
using PrintLine = std::function<std::expected<void, base::Error>(std::string_view line, CheckLevel level)>;

// Standard output, unbuffered; on the journal a failure's line carries the
// prefix of priority err and a warning's that of priority warning, so that
// `journalctl -p err` lists the failed checks (-o cat shows the lines alone).
std::expected<void, base::Error> print_check_line(std::string_view line, CheckLevel level);

// Makes the checks with the settings, database and feed of `parts` and
// prints one line per check through `print`: what was checked, a colon and
// a space, then "ok" (with what was found in parentheses), "warning: " and
// why, or the text the run would stop with (for the table and the rights,
// which a run does not look at, texts of the store's own). The screen is not
// cleared. A check that cannot be made because an earlier one failed (the
// table without a connection) has no line. Returns the exit status: 0 when
// no check failed, 1 when one did; a failed print goes to the fatal stop of
// `parts.sinks`.
int check(const RunParts& parts, const PrintLine& print);

}  // namespace dbupdate
