// ScopedHandle: an owned Windows handle.
//
//   ScopedHandle file(::CreateFileW(...));
//   if (!file.is_valid()) return ::GetLastError();  // the error survives
//
// 0 and INVALID_HANDLE_VALUE both mean "no handle"; an invalid value given
// to the holder is never stored, so an empty holder always contains 0. A
// holder is moved, never copied; the moved-from holder contains 0. The held
// handle is closed when the holder is destroyed, reset or given another
// handle, always through VerifiedCloseHandle (handle_verifier.h), so a
// close that fails stops the process. Not thread-safe: one thread at a time
// uses a holder.
#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

namespace base::win {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) { Set(handle); }
  ScopedHandle(ScopedHandle&& other) noexcept { Set(other.Take()); }
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Set(other.Take());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }

  // Closes the held handle and keeps `handle` (when valid). The thread's
  // last-error value is the same afterwards as before the call, so callers
  // may read the error of the call that produced `handle`.
  void Set(HANDLE handle);

  // Closes a valid held handle and leaves 0; a holder without a valid
  // handle is left as it is. The last-error value is not kept here.
  void Close();

  HANDLE get() const { return handle_; }
  bool is_valid() const { return IsHandleValid(handle_); }

  // Hands the raw value out; the holder becomes 0.
  HANDLE Take() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
