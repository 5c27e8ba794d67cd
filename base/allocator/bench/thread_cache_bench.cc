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

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/bench/bench_support.h"

namespace {

using base::allocator::AllocatorRoot;
using base::allocator::AllocatorRootOptions;
using base::bench::Median;
using base::bench::ParseCount;
using base::bench::Stopwatch;

struct BenchOptions {
  int pairs = 300000;
  int window = 64;
  int repeats = 5;
};

bool ParseOptions(int argc, char** argv, BenchOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->pairs = 2000;
      options->window = 16;
      options->repeats = 1;
    } else if (!ParseCount(argument, "--pairs=", &options->pairs) &&
               !ParseCount(argument, "--window=", &options->window) &&
               !ParseCount(argument, "--repeats=", &options->repeats)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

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

void RunPairs(AllocatorRoot* root, int pairs, int window, uint32_t seed) {
  std::vector<void*> ring(static_cast<size_t>(window), nullptr);
  uint32_t state = seed;
  size_t slot = 0;
  for (int i = 0; i < pairs; ++i) {
    state = state * 1664525u + 1013904223u;
    void* block = root->Alloc(kSizes[state >> 28]);
    *static_cast<volatile unsigned char*>(block) = 1;
    if (ring[slot]) AllocatorRoot::Free(ring[slot]);
    ring[slot] = block;
    slot = slot + 1 == ring.size() ? 0 : slot + 1;
  }
  for (void* block : ring) {
    if (block) AllocatorRoot::Free(block);
  }
}

// Pairs per second with `threads` threads released together.
double Measure(AllocatorRoot* root, int threads, const BenchOptions& options) {
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread's cache is made by its first allocation, before the
      // clock starts.
      AllocatorRoot::Free(root->Alloc(16));
      ready.fetch_add(1);
      ::WaitForSingleObject(go, INFINITE);
      RunPairs(root, options.pairs, options.window, 0x9E3779B9u * (t + 1));
    });
  }
  while (ready.load() != threads) ::SwitchToThread();
  Stopwatch watch;
  ::SetEvent(go);
  for (std::thread& worker : workers) worker.join();
  const double seconds = watch.ElapsedNanoseconds() / 1e9;
  ::CloseHandle(go);
  return static_cast<double>(options.pairs) * threads / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (!ParseOptions(argc, argv, &options)) return 2;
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
