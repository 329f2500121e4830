// SPDX-License-Identifier: Apache-2.0
#pragma once

// The process's one transport, made at the first use with the settings that
// the environment holds at that moment (after the .env file was loaded).

#include "feed/transport.h"

namespace dbupdate::feed {

// Never destroyed: idle connections are dropped by the process exit.
Transport& process_transport();

// The limits of the process's transport: the defaults of TransportLimits.
// Defined in a file of its own (process_limits.cc), so that a test build of
// the job can link other limits in its place.
TransportLimits process_transport_limits();

}  // namespace dbupdate::feed
