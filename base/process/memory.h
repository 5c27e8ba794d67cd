// Ending the process for lack of memory.
//
// Both functions record the size for crash dumps and raise the dedicated
// out-of-memory exception (0xE0000008, non-continuable, one argument: the
// size), so a crash report tells an out-of-memory end from a crash. They
// run on the failing thread and never return.
#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>

namespace base {

// Ends the process when memory the library needs (a thread's stack, say)
// cannot be had.
[[noreturn]] void EndProcessForOutOfMemory(size_t size);

// Ends the process when an allocation that must succeed failed; the
// allocator's out-of-memory hook sees the size first.
[[noreturn]] void TerminateForAllocatorOutOfMemory(size_t size);

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
