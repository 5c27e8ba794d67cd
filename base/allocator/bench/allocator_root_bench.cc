// Allocation and free throughput of the allocator against the C runtime's
// malloc and free, measured in the same run.
//
// Three allocators: a root configured as the malloc root is (quarantine
// mode 1, everything else off), made for the benchmark so that nothing else
// of the process uses it; malloc and free as every image that links the
// allocator has them (vyro_core.dll's among them), the shim over its
// dispatch table and the malloc root; and the C runtime DLL's own malloc
// and free, looked up in msvcrt.dll since the image's are the shim's. Each thread runs the same loop over its own ring
// of live blocks: allocate a block of a size drawn from a fixed small-size
// mix, write its first byte, free the block allocated `window` steps
// earlier. With 8 threads they share the one root (and its one lock), as
// the library's threads share the malloc root, and the C runtime's heap.
// The figure is allocate-free pairs per second over all threads, from the
// moment all threads are released together to the moment the last ends.
//
// Usage: allocator_root_bench [--smoke] [--pairs=N] [--window=N] [--repeats=N]
//   --pairs is per thread; every figure is the median of the repeats, the
//   two allocators measured in turn, and the ratio the median of the ratios
//   of each pair.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
using base::allocator::bench::RunPairs;
using base::bench::Median;

// Mostly small blocks, as a library's strings, callbacks and nodes are.
constexpr size_t kSizes[16] = {16, 24, 32, 32, 48, 64, 64, 80, 96, 128, 160, 200, 256, 384, 512, 1024};

AllocatorRoot* BenchRoot() {
  static AllocatorRoot* root = [] {
    AllocatorRootOptions options;
    options.quarantine_mode_request = 1;
    void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                   PAGE_READWRITE);
    return new (storage) AllocatorRoot(options);
  }();
  return root;
}

struct RootAllocator {
  static void* Alloc(size_t size) { return BenchRoot()->Alloc(size); }
  static void Free(void* block) { AllocatorRoot::Free(block); }
};

// malloc as bound in the image: the shim.
struct ShimAllocator {
  static void* Alloc(size_t size) { return std::malloc(size); }
  static void Free(void* block) { std::free(block); }
};

struct CrtFunctions {
  void* (*malloc)(size_t);
  void (*free)(void*);
};

const CrtFunctions& Crt() {
  static const CrtFunctions functions = [] {
    HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
    if (!crt) crt = ::LoadLibraryW(L"msvcrt.dll");
    CrtFunctions found = {};
    if (crt) {
      found.malloc =
          reinterpret_cast<void* (*)(size_t)>(reinterpret_cast<void*>(::GetProcAddress(crt, "malloc")));
      found.free =
          reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(::GetProcAddress(crt, "free")));
    }
    if (!found.malloc || !found.free) {
      std::fprintf(stderr, "msvcrt.dll's malloc and free not found\n");
      std::exit(1);
    }
    return found;
  }();
  return functions;
}

struct CrtAllocator {
  static void* Alloc(size_t size) { return Crt().malloc(size); }
  static void Free(void* block) { Crt().free(block); }
};

template <typename Allocator>
void WarmUp(const PairBenchOptions& options) {
  RunPairs(Allocator(), kSizes, options.window * 4, options.window, 1);
}

// Pairs per second with `threads` threads released together.
template <typename Allocator>
double Measure(int threads, const PairBenchOptions& options) {
  return MeasurePairs(Allocator(), kSizes, threads, options, [] {});
}

}  // namespace

int main(int argc, char** argv) {
  PairBenchOptions options(256);
  if (!ParsePairBenchOptions(argc, argv, &options)) return 2;
  base::bench::InitLoggingToStandardError();
  std::printf("pairs per thread %d, window %d, repeats %d (medians)\n", options.pairs,
              options.window, options.repeats);
  // Warm all up: the roots' first super pages, the heap's first segments.
  WarmUp<RootAllocator>(options);
  WarmUp<ShimAllocator>(options);
  WarmUp<CrtAllocator>(options);
  for (int threads : {1, 8}) {
    std::vector<double> root_rates;
    std::vector<double> shim_rates;
    std::vector<double> crt_rates;
    std::vector<double> root_ratios;
    std::vector<double> shim_ratios;
    for (int r = 0; r < options.repeats; ++r) {
      const double root_rate = Measure<RootAllocator>(threads, options);
      const double shim_rate = Measure<ShimAllocator>(threads, options);
      const double crt_rate = Measure<CrtAllocator>(threads, options);
      root_rates.push_back(root_rate);
      shim_rates.push_back(shim_rate);
      crt_rates.push_back(crt_rate);
      root_ratios.push_back(root_rate / crt_rate);
      shim_ratios.push_back(shim_rate / crt_rate);
    }
    std::printf(
        "threads %d  root %8.2f M pairs/s  shim malloc %8.2f M pairs/s  C runtime malloc %8.2f "
        "M pairs/s  root/C runtime %.2f  shim/C runtime %.2f\n",
        threads, Median(root_rates) / 1e6, Median(shim_rates) / 1e6, Median(crt_rates) / 1e6,
        Median(root_ratios), Median(shim_ratios));
  }
  return 0;
}
