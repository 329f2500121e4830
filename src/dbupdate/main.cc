// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/job_main.h"

int main(int argc, char** argv) { return dbupdate::job_main(argc, argv, dbupdate::feed::TransportLimits{}); }
