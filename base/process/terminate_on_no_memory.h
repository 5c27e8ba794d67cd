// TerminateOnNoMemory: the stop used where a resource that must exist
// cannot be made for lack of memory (the message-only window class, a
// single-threaded COM apartment, a message pump's resources).
//
// It stops the process at once with a breakpoint trap, exception code
// 0x80000003, from any thread.
#ifndef BASE_PROCESS_TERMINATE_ON_NO_MEMORY_H_
#define BASE_PROCESS_TERMINATE_ON_NO_MEMORY_H_

namespace base {

[[noreturn]] void TerminateOnNoMemory();

}  // namespace base

#endif  // BASE_PROCESS_TERMINATE_ON_NO_MEMORY_H_
