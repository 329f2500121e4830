// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbupdate/run_parts.h"

namespace dbupdate {

// One whole run of the job, from the clear-screen sequence to the release
// list, using `parts` for everything outside the run sequence. Returns the
// exit status of a complete run (0); every failure goes to the fatal stop of
// `parts.sinks`, which does not return.
int run(const RunParts& parts);

}  // namespace dbupdate
