// The allocator's image TLS callback: Windows calls it for every thread and
// process attach and detach of the image that links the allocator, after the
// library's own thread-local destructors (its entry sorts after theirs in
// the image's callback table). It is where an exiting thread's allocator
// state is torn down; no per-thread state exists yet, so it does nothing.
#ifndef BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_
#define BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_

#include <windows.h>

namespace base::allocator {

void NTAPI AllocatorTlsCallback(PVOID module, DWORD reason, PVOID reserved);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_
