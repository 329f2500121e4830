// SPDX-License-Identifier: Apache-2.0
#include "feed/process_transport.h"

namespace dbupdate::feed {

TransportLimits process_transport_limits() { return TransportLimits{}; }

}  // namespace dbupdate::feed
