// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace dbupdate::base {

// strerror's text in the lower-case form of network and file messages
// ("connection reset by peer", "permission denied").
std::string errno_text(int error);

}  // namespace dbupdate::base
