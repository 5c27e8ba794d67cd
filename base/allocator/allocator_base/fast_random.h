// The allocator's random numbers, none of which allocates memory:
// random bytes from the operating system (ProcessPrng), a fast xorshift128+
// generator seeded from them, a process-wide instance of it, and uniform
// values in a range.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_FAST_RANDOM_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_FAST_RANDOM_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

// Fills `buffer` with `length` random bytes from ProcessPrng of
// bcryptprimitives.dll, loaded on first use. Stops the process with a trap
// when the library or the function is missing or the call fails. Any thread.
void AllocRandBytes(void* buffer, size_t length);

// Uniform in [0, range); `range` must be positive. Draws 64-bit values from
// AllocRandBytes, rejecting those that would bias the result.
uint64_t AllocRandRange(uint64_t range);

// xorshift128+. Not thread-safe; a default-constructed generator is all
// zeros (and yields zeros) until seeded.
class FastRandom {
 public:
  constexpr FastRandom() = default;
  constexpr FastRandom(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {}

  // Both words from AllocRandBytes, s0 first.
  void Seed();
  uint32_t NextUint32();

 private:
  uint64_t s0_ = 0;
  uint64_t s1_ = 0;
};

// A value from the process-wide generator, seeded on first use; serialises
// on the generator's lock.
uint32_t SharedRandomUint32();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_FAST_RANDOM_H_
