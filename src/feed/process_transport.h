// SPDX-License-Identifier: Apache-2.0
#pragma once

// The process's one transport, made at the first use with the limits the
// job passes and the settings that the environment holds at that moment
// (after the .env file was loaded).

#include "feed/transport.h"

namespace dbupdate::feed {

// Made at the first call with `limits` and the run's parsed trusted roots
// `shared_roots` (used while it is made); every later call gets that
// transport, whatever it passes. Never destroyed: idle connections are
// dropped by the process exit.
Transport& process_transport(const TransportLimits& limits, trust::RunRoots* shared_roots = nullptr);

}  // namespace dbupdate::feed
