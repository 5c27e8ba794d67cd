/*
 * Swaps and closes owned handles, zeroing the field after each close.
 */
#include "base/win/scoped_handle.h"

#include "base/win/handle_verifier.h"

namespace base::win {

void ScopedHandle::Set(HANDLE handle) {
  // Without this return, Set would close and then store the same handle.
  if (handle == handle_) return;
  const DWORD last_error = ::GetLastError();
  if (is_valid()) {
    VerifiedCloseHandle(handle_);
    handle_ = nullptr;
  }
  if (IsHandleValid(handle)) handle_ = handle;
  ::SetLastError(last_error);
}

void ScopedHandle::Close() {
  if (!is_valid()) return;
  VerifiedCloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace base::win
