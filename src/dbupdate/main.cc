#include "dbupdate/process_guard.h"
#include "dbupdate/run.h"

// Arguments are ignored and standard input is never read. The descriptors,
// signals and core dumps were set up before any initialiser ran
// (process_guard.cc).
int main() {
  dbupdate::install_failure_stops();
  return dbupdate::run(dbupdate::system_parts());
}
