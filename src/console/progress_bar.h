#pragma once

#include <cstdint>
#include <memory>

namespace dbupdate::console {

// The live progress line on standard error, redrawn by a thread of its own
// every 200 ms while the insert loop runs.
class ProgressBar {
 public:
  // Starts the refresher; nothing is drawn before its first tick.
  static std::unique_ptr<ProgressBar> start(std::int64_t total);

  virtual ~ProgressBar() = default;

  // One atomic add: no lock, no allocation, no system call.
  virtual void add_one() noexcept = 0;

  // Returns only after the final line has been written. A second call does
  // nothing.
  virtual void finish() = 0;
};

}  // namespace dbupdate::console
