// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the process sets up for itself before the run: the standard
// descriptors, the broken-pipe signal, core dumps, and the stop for a failed
// allocation or an exception that nothing caught.

namespace dbupdate {

// Makes every failed allocation, and every exception that escapes, end in
// the dated fatal line with status 1 instead of an abort.
void install_failure_stops();

}  // namespace dbupdate
