// What the allocator's benchmarks share: their options, and the measured
// loop. Each thread runs the same loop over its own ring of live blocks:
// allocate a block of a size drawn from a mix of sixteen, write its first
// byte, free the block allocated `window` steps earlier. The figure is
// allocate-free pairs per second over all threads, from the moment all
// threads are released together to the moment the last ends.
#ifndef BASE_ALLOCATOR_BENCH_PAIR_BENCH_SUPPORT_H_
#define BASE_ALLOCATOR_BENCH_PAIR_BENCH_SUPPORT_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bench/bench_support.h"

namespace base::allocator::bench {

// The counts of a run; the window's default is the benchmark's own.
struct PairBenchOptions {
  explicit PairBenchOptions(int default_window) : window(default_window) {}
  int pairs = 300000;
  int window;
  int repeats = 5;
};

// Reads --smoke, --pairs=N, --window=N and --repeats=N into `options`;
// false, after saying which, on any other argument.
inline bool ParsePairBenchOptions(int argc, char** argv, PairBenchOptions* options) {
  using base::bench::ParseCount;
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

// `pairs` allocate-free pairs over a ring of `window` live blocks, the sizes
// drawn from `sizes` by a generator seeded with `seed`. `allocator` has
// Alloc(size) and Free(block).
template <typename Allocator>
void RunPairs(const Allocator& allocator, const size_t (&sizes)[16], int pairs, int window,
              uint32_t seed) {
  std::vector<void*> ring(static_cast<size_t>(window), nullptr);
  uint32_t state = seed;
  size_t slot = 0;
  for (int i = 0; i < pairs; ++i) {
    state = state * 1664525u + 1013904223u;
    void* block = allocator.Alloc(sizes[state >> 28]);
    *static_cast<volatile unsigned char*>(block) = 1;
    if (ring[slot]) allocator.Free(ring[slot]);
    ring[slot] = block;
    slot = slot + 1 == ring.size() ? 0 : slot + 1;
  }
  for (void* block : ring) {
    if (block) allocator.Free(block);
  }
}

// Pairs per second with `threads` threads released together. Each thread
// calls `prepare()` before it is ready, outside the clock.
template <typename Allocator, typename Prepare>
double MeasurePairs(const Allocator& allocator, const size_t (&sizes)[16], int threads,
                    const PairBenchOptions& options, Prepare prepare) {
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      prepare();
      ready.fetch_add(1);
      ::WaitForSingleObject(go, INFINITE);
      RunPairs(allocator, sizes, options.pairs, options.window, 0x9E3779B9u * (t + 1));
    });
  }
  while (ready.load() != threads) ::SwitchToThread();
  base::bench::Stopwatch watch;
  ::SetEvent(go);
  for (std::thread& worker : workers) worker.join();
  const double seconds = watch.ElapsedNanoseconds() / 1e9;
  ::CloseHandle(go);
  return static_cast<double>(options.pairs) * threads / seconds;
}

}  // namespace base::allocator::bench

#endif  // BASE_ALLOCATOR_BENCH_PAIR_BENCH_SUPPORT_H_
