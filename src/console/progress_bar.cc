#include "console/progress_bar.h"

#include <atomic>

namespace dbupdate::console {

namespace {

// Counts only; the drawing refresher replaces this.
class CountingBar final : public ProgressBar {
 public:
  void add_one() noexcept override { count_.fetch_add(1, std::memory_order_relaxed); }
  void finish() override {}

 private:
  std::atomic<std::int64_t> count_{0};
};

}  // namespace

std::unique_ptr<ProgressBar> ProgressBar::start(std::int64_t) { return std::make_unique<CountingBar>(); }

}  // namespace dbupdate::console
