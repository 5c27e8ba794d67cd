#include "base/allocator/out_of_memory_hook.h"

namespace base::allocator {

namespace {

// Nothing in this system installs a hook.
void (*const g_out_of_memory_hook)(size_t) = nullptr;

}  // namespace

void RunAllocatorOutOfMemoryHook(size_t size) {
  if (g_out_of_memory_hook) g_out_of_memory_hook(size);
}

}  // namespace base::allocator
