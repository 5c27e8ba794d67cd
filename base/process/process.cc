/*
 * Wraps a process handle and marks the current process with a flag instead of storing its pseudo
 * handle. Handle, Duplicate and Release test that flag before they touch handle_.
 */
#include "base/process/process.h"

#include <utility>

#include "base/check.h"

namespace base {

Process::Process(HANDLE handle) {
  CHECK(handle != ::GetCurrentProcess()) << "use Process::Current() for the current process";
  handle_.Set(handle);
}

Process Process::Current() {
  Process process;
  process.is_current_ = 1;
  return process;
}

Process::Process(Process&& other) noexcept
    : handle_(std::move(other.handle_)), is_current_(other.is_current_) {
  // Clears the source's flag too; otherwise the moved-from object would still stand for the
  // current process.
  other.is_current_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  // Without this test, a self-move would clear its own is_current_ below.
  if (this == &other) return *this;
  handle_ = std::move(other.handle_);
  is_current_ = other.is_current_;
  other.is_current_ = 0;
  return *this;
}

HANDLE Process::Handle() const { return is_current_ ? ::GetCurrentProcess() : handle_.get(); }

Process Process::Duplicate() const {
  if (is_current_) return Current();
  if (!handle_.is_valid()) return Process();
  HANDLE duplicate = nullptr;
  // DUPLICATE_SAME_ACCESS makes the access argument of 0 ignored, and FALSE keeps child processes
  // from inheriting the copy.
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_.get(), ::GetCurrentProcess(), &duplicate,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Process();
  }
  return Process(duplicate);
}

HANDLE Process::Release() {
  if (is_current_) return ::GetCurrentProcess();
  return handle_.Take();
}

DWORD CurrentProcessId() { return ::GetCurrentProcessId(); }

HANDLE CurrentProcessPseudoHandle() { return ::GetCurrentProcess(); }

}  // namespace base
