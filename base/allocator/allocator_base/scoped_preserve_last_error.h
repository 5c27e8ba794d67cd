// ScopedPreserveLastError: saves the thread's last error and the C
// runtime's errno, clears both for the scope, and puts back the last error
// and then errno when the scope ends. The allocator's own copy, so that it
// needs nothing of the foundation library.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_SCOPED_PRESERVE_LAST_ERROR_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_SCOPED_PRESERVE_LAST_ERROR_H_

#include <windows.h>

#include <cerrno>

namespace base::allocator {

class ScopedPreserveLastError {
 public:
  ScopedPreserveLastError() : last_error_(::GetLastError()), errno_(errno) {
    ::SetLastError(0);
    errno = 0;
  }
  ~ScopedPreserveLastError() {
    ::SetLastError(last_error_);
    errno = errno_;
  }
  ScopedPreserveLastError(const ScopedPreserveLastError&) = delete;
  ScopedPreserveLastError& operator=(const ScopedPreserveLastError&) = delete;

 private:
  const DWORD last_error_;
  const int errno_;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_SCOPED_PRESERVE_LAST_ERROR_H_
