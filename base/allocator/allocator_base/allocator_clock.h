// The allocator's monotonic clock, a copy of the foundation library's kept
// apart from it so that the allocator needs nothing of that library: signed
// 64-bit microseconds from the performance counter when the processor has
// an invariant time-stamp counter, else from the 32-bit millisecond counter
// of the multimedia timer, extended by a lock-free rollover count. The
// source is chosen once, at the first reading. Lock-free; any thread.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_CLOCK_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace base::allocator {

int64_t AllocatorTicksNow();

namespace internal {

// One reading of the rollover-protected clock from `milliseconds`, against
// `state` (bits 0-7: the top byte of the last reading, bits 16-31: the
// rollovers seen). Exposed for tests.
int64_t RolloverProtectedTicks(std::atomic<uint32_t>& state, uint32_t milliseconds);

}  // namespace internal

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_CLOCK_H_
