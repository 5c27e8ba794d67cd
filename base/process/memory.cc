#include "base/process/memory.h"

#include <windows.h>

#include "base/allocator/out_of_memory_hook.h"

namespace base {

namespace {

constexpr DWORD kOutOfMemoryExceptionCode = 0xE0000008;

// The size of the request that could not be served, kept for crash dumps.
volatile size_t g_out_of_memory_size = 0;

}  // namespace

void EndProcessForOutOfMemory(size_t size) {
  g_out_of_memory_size = size;
  const ULONG_PTR arguments[1] = {size};
  ::RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 1,
                   arguments);
  // A non-continuable exception never comes back here.
  __builtin_trap();
}

void TerminateForAllocatorOutOfMemory(size_t size) {
  allocator::RunAllocatorOutOfMemoryHook(size);
  EndProcessForOutOfMemory(size);
}

}  // namespace base
