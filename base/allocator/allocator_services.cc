#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/allocator/out_of_memory_hook.h"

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

// No out-of-memory hook is ever installed in this system.
void RunAllocatorOutOfMemoryHook(size_t) {}

}  // namespace base::allocator
