// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/release_list.h"

namespace dbupdate {

void ReleaseList::add(std::function<void()> release) { releases_.push_back(std::move(release)); }

void ReleaseList::run_all() {
  while (!releases_.empty()) {
    std::function<void()> release = std::move(releases_.back());
    releases_.pop_back();
    release();
  }
}

}  // namespace dbupdate
