// SPDX-License-Identifier: Apache-2.0
// Linked into a test build of the job in place of src/feed/process_limits.cc
// (an object file given to the linker wins over the library member that
// defines the same function): the idle limit on a feed answer is 2 seconds
// instead of 10 minutes, so that an end-to-end run can show a feed that
// falls silent being left. Nothing else differs from the real binary.
#include "feed/process_transport.h"

namespace dbupdate::feed {

TransportLimits process_transport_limits() {
  TransportLimits limits;
  limits.request.answer_idle = std::chrono::seconds(2);
  return limits;
}

}  // namespace dbupdate::feed
