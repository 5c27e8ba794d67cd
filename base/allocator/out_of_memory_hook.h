// The allocator's out-of-memory hook: told the size of an allocation that
// had to succeed and failed, just before the process ends.
#ifndef BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_
#define BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_

#include <cstddef>

namespace base::allocator {

// Calls the installed hook with `size`; returns at once when none is
// installed.
void RunAllocatorOutOfMemoryHook(size_t size);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_OUT_OF_MEMORY_HOOK_H_
