// The allocator's thread-local-storage key and the image's TLS callback.
//
// The allocator keeps per-thread state (the thread cache) in one Windows TLS
// slot of its own; compiler thread_local is never used on its paths. The
// image TLS callback, the last one in the image's callback table (after the
// library's own thread-local destructors), hands an ending thread's value
// to the key's destructor, and at process detach first runs the detach
// callback.
#ifndef BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_
#define BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_

#include <windows.h>

namespace base::allocator {

using AllocatorTlsDestructor = void (*)(void* value);
using AllocatorDetachCallback = void (*)();

// Creates the process's one allocator TLS key and registers `destructor`
// for it; stores the index in `key`. False, changing nothing, when the
// system has no TLS index left. A second creation stops the process. The
// caller serialises calls (the thread cache holds its registry lock).
bool CreateAllocatorTlsKey(DWORD* key, AllocatorTlsDestructor destructor);

// Sets the callback run at process detach, replacing any earlier one.
void SetAllocatorDetachCallback(AllocatorDetachCallback callback);

// Called by Windows for every attach and detach of the image. Acts on
// thread detach and process detach only: runs the detach callback (process
// detach), then hands the thread's non-null key value to the destructor,
// keeping the thread's last error. The value is left as the destructor
// leaves it.
void NTAPI AllocatorTlsCallback(PVOID module, DWORD reason, PVOID reserved);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_TLS_CALLBACK_H_
