// SPDX-License-Identifier: Apache-2.0
// The cost of one add_one on the insert loop's thread while the refresher
// redraws every 200 ms, next to a bare atomic add for comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "console/progress_bar.h"

namespace {

using dbupdate::console::ProgressBar;
using dbupdate::console::ProgressBarOptions;

void BM_AddOneWhileRefreshing(benchmark::State& state) {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto bar = ProgressBar::start(1'000'000'000, ProgressBarOptions{sink, [] { return 100; }});
  for (auto _ : state) bar->add_one();
  bar->finish();
  ::close(sink);
  state.SetItemsProcessed(state.iterations());
}
// At least a second per run, so that several redraws fall inside it.
BENCHMARK(BM_AddOneWhileRefreshing)->MinTime(1.0);

void BM_BareAtomicAdd(benchmark::State& state) {
  std::atomic<std::int64_t> count{0};
  for (auto _ : state) count.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(count.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAtomicAdd)->MinTime(1.0);

}  // namespace
