#include <cstdint>

#include "base/allocator/guarded_ptr.h"

namespace base::allocator {

uintptr_t g_guarded_pool_base = ~uintptr_t{0};

// No guarded pool exists yet, so no address passes the pool test and these
// are never reached; they stop the process if they ever are.
void* AcquireSlotRef(const volatile void*) { __builtin_trap(); }
void ReleaseSlotRef(const volatile void*) { __builtin_trap(); }
void CheckPointerStaysInSlot(const volatile void*, const volatile void*, size_t) {
  __builtin_trap();
}
void CheckSlotNotFreed(const volatile void*) {}

}  // namespace base::allocator
