#include "base/allocator/allocator_tls_callback.h"

namespace base::allocator {

void NTAPI AllocatorTlsCallback(PVOID, DWORD, PVOID) {}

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
