// SPDX-License-Identifier: Apache-2.0
// A test build of the job whose idle limit on a feed answer is 2 seconds
// instead of 10 minutes, so that an end-to-end run can show a feed that falls
// silent being left. Nothing else differs from the real binary.
#include <chrono>

#include "dbupdate/job_main.h"

int main(int argc, char** argv) {
  dbupdate::feed::TransportLimits limits;
  limits.request.answer_idle = std::chrono::seconds(2);
  return dbupdate::job_main(argc, argv, limits);
}
