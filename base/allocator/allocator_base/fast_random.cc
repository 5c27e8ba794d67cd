/*
 * Feeds the allocator's random numbers from one operating system function. AllocRandBytes looks
 * the function up on first use and caches its address; AllocRandRange and FastRandom::Seed draw
 * from it, and SharedRandomUint32 runs one FastRandom behind a spin lock. A failure traps instead
 * of returning, so callers have no error to handle.
 */
#include "base/allocator/allocator_base/fast_random.h"

#include <windows.h>

#include <atomic>

#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// Loaded without a lock: two threads may both load it and store the same
// value.
constinit std::atomic<ProcessPrngFunction> g_process_prng{nullptr};

ProcessPrngFunction LoadProcessPrng() {
  // The library is never freed, so the cached function address stays valid.
  HMODULE library = ::LoadLibraryW(L"bcryptprimitives.dll");
  if (!library) __builtin_trap();
  auto function =
      reinterpret_cast<ProcessPrngFunction>(::GetProcAddress(library, "ProcessPrng"));
  if (!function) __builtin_trap();
  return function;
}

struct SharedGenerator {
  SpinBlockLock lock;
  bool seeded = false;
  FastRandom random;
};
constinit SharedGenerator g_shared_generator;

}  // namespace

void AllocRandBytes(void* buffer, size_t length) {
  ProcessPrngFunction function = g_process_prng.load(std::memory_order_acquire);
  if (!function) {
    function = LoadProcessPrng();
    g_process_prng.store(function, std::memory_order_release);
  }
  if (!function(static_cast<PBYTE>(buffer), length)) __builtin_trap();
}

uint64_t AllocRandRange(uint64_t range) {
  if (range == 0) __builtin_trap();
  // The largest value whose remainder is unbiased: values above it belong
  // to an incomplete last run of `range` values.
  const uint64_t limit = 0xFFFFFFFFFFFFFFFEull - (UINT64_MAX % range);
  // For a range of 10, UINT64_MAX % 10 is 5 and the limit ends in ...609, so the accepted values 0
  // to ...609 form whole runs of ten.
  uint64_t value;
  do {
    AllocRandBytes(&value, sizeof(value));
  } while (value > limit);
  return value % range;
}

void FastRandom::Seed() {
  s0_ = 0;
  s1_ = 0;
  AllocRandBytes(&s0_, sizeof(s0_));
  AllocRandBytes(&s1_, sizeof(s1_));
}

uint32_t FastRandom::NextUint32() {
  const uint64_t a = s0_;
  const uint64_t b = s1_;
  s0_ = b;
  const uint64_t t = a ^ (a << 23);
  s1_ = t ^ (t >> 17) ^ b ^ (b >> 26);
  return static_cast<uint32_t>((s1_ + b) >> 32);
}

uint32_t SharedRandomUint32() {
  // Held over both the seeding check and the draw, so seeding happens once and no two threads draw
  // from the same state.
  SpinBlockLockScope hold(g_shared_generator.lock);
  if (!g_shared_generator.seeded) {
    g_shared_generator.random.Seed();
    g_shared_generator.seeded = true;
  }
  return g_shared_generator.random.NextUint32();
}

}  // namespace base::allocator
