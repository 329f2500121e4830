// SPDX-License-Identifier: Apache-2.0
#include "feed/process_transport.h"

#include <cstdlib>

namespace dbupdate::feed {

Transport& process_transport(const TransportLimits& limits, trust::RunRoots* shared_roots) {
  // The idle closer is stopped at exit, before the TLS library's own exit
  // handler (registered earlier, so run later) tears the library down under it.
  static Transport* const transport = [&limits, shared_roots] {
    auto* made = new Transport(
        TransportSettings{ProxyEnvironment::from_process(), TrustedRoots::from_process(), limits, shared_roots});
    std::atexit([] { transport->stop_idle_closer(); });
    return made;
  }();
  return *transport;
}

}  // namespace dbupdate::feed
