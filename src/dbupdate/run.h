#pragma once

namespace dbupdate {

// One whole run of the job, from the clear-screen sequence to the release
// list. Returns the exit status of a complete run (0); every failure ends
// the process inside through the fatal stop with status 1.
int run();

}  // namespace dbupdate
