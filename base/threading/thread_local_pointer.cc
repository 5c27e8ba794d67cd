#include "base/threading/thread_local_pointer.h"

#include "base/check.h"

namespace base::internal {

void* ThreadLocalPointerBase::GetRaw() const {
  const DWORD index = index_.load(std::memory_order_acquire);
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue clears the last error on success.
  const DWORD last_error = ::GetLastError();
  void* value = ::TlsGetValue(index);
  ::SetLastError(last_error);
  return value;
}

void ThreadLocalPointerBase::SetRaw(void* value) {
  DWORD index = index_.load(std::memory_order_acquire);
  if (index == TLS_OUT_OF_INDEXES) {
    // A thread without a value reads null already.
    if (value == nullptr) return;
    index = IndexForWrite();
  }
  PCHECK(::TlsSetValue(index, value)) << "TlsSetValue";
}

DWORD ThreadLocalPointerBase::IndexForWrite() {
  const DWORD allocated = ::TlsAlloc();
  PCHECK(allocated != TLS_OUT_OF_INDEXES) << "TlsAlloc";
  DWORD expected = TLS_OUT_OF_INDEXES;
  if (index_.compare_exchange_strong(expected, allocated, std::memory_order_acq_rel)) {
    return allocated;
  }
  // Another thread published its index first.
  ::TlsFree(allocated);
  return expected;
}

}  // namespace base::internal
