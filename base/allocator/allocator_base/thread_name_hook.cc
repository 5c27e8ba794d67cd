/*
 * Forwards a thread's name to a process-wide function pointer, and skips it while that is null.
 */
#include "base/allocator/allocator_base/thread_name_hook.h"

namespace base::allocator {

namespace {

constinit AllocatorThreadNameHook g_thread_name_hook = nullptr;

}  // namespace

void SetAllocatorThreadName(const char* name) {
  if (g_thread_name_hook) g_thread_name_hook(name);
}

}  // namespace base::allocator
