#include "base/process/memory.h"

#include <windows.h>

#include "base/allocator/oom.h"
#include "base/check.h"

namespace base {

namespace {

// The size of the failed request, for a crash dump.
volatile size_t g_out_of_memory_size = 0;

}  // namespace

void EndProcessForOutOfMemory(size_t size) {
  g_out_of_memory_size = size;
  const ULONG_PTR argument = size;
  ::RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 1, &argument);
  // A handler cannot resume a non-continuable exception; never get past it.
  ImmediateCrash();
}

// The allocator ends the process itself, so that it needs nothing of this
// library; this is the same end.
static_assert(allocator::kAllocatorOutOfMemoryExceptionCode == kOutOfMemoryExceptionCode);
void TerminateForAllocatorOutOfMemory(size_t size) {
  allocator::TerminateForAllocatorOutOfMemory(size);
}

}  // namespace base
