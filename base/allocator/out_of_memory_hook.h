// The allocator's out-of-memory hook: an embedder's chance to record the
// failed size before the process ends. No hook is installed in this system.
// Runs on the failing thread, without locks.
#ifndef BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_
#define BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_

#include <cstddef>

namespace base::allocator {

// Calls the hook with `size` when one is installed; returns at once
// otherwise. Called first thing by TerminateForAllocatorOutOfMemory.
void RunAllocatorOutOfMemoryHook(size_t size);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_
