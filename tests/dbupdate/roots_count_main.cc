// SPDX-License-Identifier: Apache-2.0
// A test build of the job that says, after a complete run, how many files
// of trusted roots the run parsed: "trusted-root files parsed: N" on
// standard error. Nothing else differs from the real binary.
#include <cstdio>

#include "dbupdate/job_main.h"

int main(int argc, char** argv) {
  dbupdate::trust::RunRoots roots;
  const int status = dbupdate::job_main(argc, argv, dbupdate::feed::TransportLimits{}, roots);
  std::fprintf(stderr, "trusted-root files parsed: %zu\n", roots.files_parsed());
  return status;
}
