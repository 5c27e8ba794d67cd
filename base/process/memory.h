// Ending the process when memory runs out.
//
// Both functions raise the non-continuable Windows exception
// kOutOfMemoryExceptionCode with one argument, the size that could not be
// had, after keeping the size in a process-wide variable that a crash dump
// shows. They never return. Any thread may call them.
#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

// Ends the process for lack of `size` bytes (a thread that cannot be made,
// for example).
[[noreturn]] void EndProcessForOutOfMemory(size_t size);

// Ends the process for an allocation of `size` bytes that had to succeed;
// the allocator's out-of-memory hook is told first.
[[noreturn]] void TerminateForAllocatorOutOfMemory(size_t size);

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
