// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace dbupdate::base {

// The failure of an operation. `text` is exactly what the user sees when the
// failure ends the run: the run sequence hands it unchanged to the fatal stop.
// Layers that need to tell failures apart add typed fields after `text`, so
// that `Error{"message"}` keeps meaning a plain failure.
struct Error {
  std::string text;
};

}  // namespace dbupdate::base
