// SPDX-License-Identifier: Apache-2.0
#pragma once

// The job as its executable runs it. main() passes the feed's default
// limits; a test build of the job passes others (tests/dbupdate).

#include "feed/transport.h"
#include "trust/run_roots.h"

namespace dbupdate {

// Answers "--help", "-h" and "--version", makes the check of "--check",
// or makes one run with the real parts, the feed reached within
// `feed_limits`; the process's exit status.
int job_main(int argc, char** argv, const feed::TransportLimits& feed_limits);

// The same, with the trusted roots that the run parses kept in `roots`, for
// a test build to look at after a complete run.
int job_main(int argc, char** argv, const feed::TransportLimits& feed_limits, trust::RunRoots& roots);

}  // namespace dbupdate
