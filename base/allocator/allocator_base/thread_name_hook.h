// The allocator's thread-name hook: the allocator names the threads it
// starts through it, so that an embedder can show the names. Nothing in
// this library sets a hook, so naming does nothing.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_THREAD_NAME_HOOK_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_THREAD_NAME_HOOK_H_

namespace base::allocator {

using AllocatorThreadNameHook = void (*)(const char* name);

// Calls the hook with `name` when one is set.
void SetAllocatorThreadName(const char* name);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_THREAD_NAME_HOOK_H_
