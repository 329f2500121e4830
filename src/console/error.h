#pragma once

#include <string>

namespace dbupdate {

// The failure of an operation. `text` is exactly what the user sees when the
// failure ends the run: the run sequence hands it unchanged to the fatal stop.
struct Error {
  std::string text;
};

}  // namespace dbupdate
