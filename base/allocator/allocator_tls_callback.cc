#include "base/allocator/allocator_tls_callback.h"

#include <atomic>

namespace base::allocator {

namespace {

// Non-null once the key exists.
constinit std::atomic<AllocatorTlsDestructor> g_tls_destructor{nullptr};
constinit DWORD g_tls_index = TLS_OUT_OF_INDEXES;
constinit std::atomic<AllocatorDetachCallback> g_detach_callback{nullptr};

}  // namespace

bool CreateAllocatorTlsKey(DWORD* key, AllocatorTlsDestructor destructor) {
  if (g_tls_destructor.load(std::memory_order_acquire)) __builtin_trap();
  const DWORD index = ::TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  *key = index;
  g_tls_index = index;
  g_tls_destructor.store(destructor, std::memory_order_release);
  return true;
}

void SetAllocatorDetachCallback(AllocatorDetachCallback callback) {
  g_detach_callback.store(callback, std::memory_order_release);
}

void NTAPI AllocatorTlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_PROCESS_DETACH && reason != DLL_THREAD_DETACH) return;
  if (reason == DLL_PROCESS_DETACH) {
    if (AllocatorDetachCallback callback = g_detach_callback.load(std::memory_order_acquire)) {
      callback();
    }
  }
  AllocatorTlsDestructor destructor = g_tls_destructor.load(std::memory_order_acquire);
  if (!destructor) return;
  // TlsGetValue clears the last error on success; the ending thread's error
  // must survive for whoever reads it after us.
  const DWORD last_error = ::GetLastError();
  void* value = ::TlsGetValue(g_tls_index);
  if (last_error != 0) ::SetLastError(last_error);
  if (value) destructor(value);
}

}  // namespace base::allocator

// The callback's entry in the image's TLS callback table. The C runtime's
// table runs from .CRT$XLA to .CRT$XLZ in section-name order; the library's
// thread-local destructors sit in .CRT$XLB, so this entry runs after them.
// The build names this symbol as undefined on every link against the
// allocator, so the entry is linked even though nothing refers to it.
extern "C" {
__attribute__((section(".CRT$XLY"), used))
PIMAGE_TLS_CALLBACK vyro_allocator_tls_callback_entry =
    &base::allocator::AllocatorTlsCallback;
}
