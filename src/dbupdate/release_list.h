// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <vector>

namespace dbupdate {

// Release actions registered as each resource is obtained, run
// last-registered first at the normal end of the run only. A fatal stop
// skips them: the process ends at once.
class ReleaseList {
 public:
  void add(std::function<void()> release);
  // Runs every action, newest first, and empties the list.
  void run_all();

 private:
  std::vector<std::function<void()>> releases_;
};

}  // namespace dbupdate
