// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/process_guard.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace dbupdate {
namespace {

constexpr const char* kStamp = "^[0-9/]{10} [0-9:]{8} ";

// Each case ends the process: an allocation that cannot be served and
// exceptions that nothing catches, on the main thread or another one.
TEST(FailureStops, EndInTheDatedLineWithStatusOne) {
  const auto cases = {
      std::pair{+[] { throw std::runtime_error("boom"); }, "internal error: boom\n$"},
      std::pair{+[] { throw 42; }, "internal error: unexpected termination\n$"},
      std::pair{+[] { std::thread([] { throw std::bad_alloc(); }).join(); }, "out of memory\n$"},
#if !defined(__SANITIZE_ADDRESS__)
      // The sanitizer's allocator reports a size this large itself.
      std::pair{+[] {
                  void* volatile kept = ::operator new(std::numeric_limits<std::size_t>::max() / 2);
                  (void)kept;
                },
                "out of memory\n$"},
#endif
  };
  for (const auto& [fail, text] : cases) {
    EXPECT_EXIT(
        {
          install_failure_stops();
          // Outside a function that lets it through, an exception reaches
          // the terminate handler as it does in the job.
          [&]() noexcept { fail(); }();
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + text);
  }
}

}  // namespace
}  // namespace dbupdate
