// Allocation and free throughput of a root with a thread cache against the
// same root without one, measured in the same run.
//
// Both roots are configured as the malloc root is (quarantine mode 1), one
// of them with the thread cache on; only one root of a process may have
// it. Each thread runs the same loop over its own ring of live blocks:
// allocate a block of a size drawn from a small-size mix (every one of them
// cached), write its first byte, free the block allocated `window` steps
// earlier. With 8 threads they share the root and its lock, while each has
// its own cache. The figure is allocate-free pairs per second over all
// threads, from the moment all threads are released together to the moment
// the last ends.
//
// Usage: thread_cache_bench [--smoke] [--pairs=N] [--window=N] [--repeats=N]
//   --pairs is per thread; every figure is the median of the repeats, the
//   two roots measured in turn, and the ratio the median of the ratios of
//   each pair.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/allocator/bench/pair_bench_support.h"
#include "base/bench/bench_support.h"

namespace {

using base::allocator::AllocatorRoot;
using base::allocator::AllocatorRootOptions;
using base::allocator::bench::MeasurePairs;
using base::allocator::bench::PairBenchOptions;
using base::allocator::bench::ParsePairBenchOptions;
using base::bench::Median;

// Small blocks, all of buckets the cache keeps (up to 512 bytes).
constexpr size_t kSizes[16] = {16, 24, 32, 32, 48, 64, 64, 80, 96, 128, 160, 200, 256, 320, 384, 512};

AllocatorRoot* MakeRoot(bool thread_cache) {
  AllocatorRootOptions options;
  options.quarantine_mode_request = 1;
  options.thread_cache = thread_cache ? 1 : 0;
  void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
  return new (storage) AllocatorRoot(options);
}

AllocatorRoot* g_cached_root = nullptr;
AllocatorRoot* g_plain_root = nullptr;

// One of the roots, as the shared loop allocates from it.
struct RootAllocator {
  AllocatorRoot* root;
  void* Alloc(size_t size) const { return root->Alloc(size); }
  static void Free(void* block) { AllocatorRoot::Free(block); }
};

void RunPairs(AllocatorRoot* root, int pairs, int window, uint32_t seed) {
  base::allocator::bench::RunPairs(RootAllocator{root}, kSizes, pairs, window, seed);
}

// Pairs per second with `threads` threads released together.
double Measure(AllocatorRoot* root, int threads, const PairBenchOptions& options) {
  return MeasurePairs(RootAllocator{root}, kSizes, threads, options, [root] {
    // Each thread's cache is made by its first allocation, before the
    // clock starts.
    AllocatorRoot::Free(root->Alloc(16));
  });
}

}  // namespace

int main(int argc, char** argv) {
  PairBenchOptions options(64);
  if (!ParsePairBenchOptions(argc, argv, &options)) return 2;
  base::bench::InitLoggingToStandardError();
  g_cached_root = MakeRoot(true);
  g_plain_root = MakeRoot(false);
  std::printf("pairs per thread %d, window %d, repeats %d (medians)\n", options.pairs,
              options.window, options.repeats);
  // Warm both up: their first super pages and spans.
  RunPairs(g_cached_root, options.window * 4, options.window, 1);
  RunPairs(g_plain_root, options.window * 4, options.window, 1);
  for (int threads : {1, 8}) {
    std::vector<double> cached_rates;
    std::vector<double> plain_rates;
    std::vector<double> ratios;
    for (int r = 0; r < options.repeats; ++r) {
      const double cached = Measure(g_cached_root, threads, options);
      const double plain = Measure(g_plain_root, threads, options);
      cached_rates.push_back(cached);
      plain_rates.push_back(plain);
      ratios.push_back(cached / plain);
    }
    std::printf(
        "threads %d  thread cache %8.2f M pairs/s  no thread cache %8.2f M pairs/s  ratio %.2f\n",
        threads, Median(cached_rates) / 1e6, Median(plain_rates) / 1e6, Median(ratios));
  }
  return 0;
}
