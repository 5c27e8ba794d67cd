// ThreadLocalPointer: one pointer per thread over an operating-system TLS
// index of its own, with no destructor.
//
//   constinit ThreadLocalPointer<Scope> g_innermost_scope;
//   Scope* scope = g_innermost_scope.Get();
//   g_innermost_scope.Set(this);
//
// For per-thread values that need no clean-up at thread exit and that code
// reached from allocation, thread exit or handle closing reads: it neither
// allocates nor registers anything per thread (a compiler thread-local would
// allocate its storage on a thread's first use). Constant-initialised; the
// index is allocated at the first Set of a non-null value in the process and
// never freed. Every thread starts with null.
//
// Get and Set act on the calling thread's value only and may be called from
// any thread. Get leaves the thread's last-error value as it was, so it may
// be used between a failing system call and the read of its error.
#ifndef BASE_THREADING_THREAD_LOCAL_POINTER_H_
#define BASE_THREADING_THREAD_LOCAL_POINTER_H_

#include <windows.h>

#include <atomic>

namespace base {

namespace internal {

class ThreadLocalPointerBase {
 public:
  constexpr ThreadLocalPointerBase() = default;
  ThreadLocalPointerBase(const ThreadLocalPointerBase&) = delete;
  ThreadLocalPointerBase& operator=(const ThreadLocalPointerBase&) = delete;

  void* GetRaw() const;
  void SetRaw(void* value);

 private:
  // The published index; a TlsAlloc failure stops the process.
  DWORD IndexForWrite();

  std::atomic<DWORD> index_{TLS_OUT_OF_INDEXES};
};

}  // namespace internal

template <typename T>
class ThreadLocalPointer {
 public:
  constexpr ThreadLocalPointer() = default;

  T* Get() const { return static_cast<T*>(base_.GetRaw()); }
  void Set(T* value) { base_.SetRaw(const_cast<void*>(static_cast<const void*>(value))); }

 private:
  internal::ThreadLocalPointerBase base_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_POINTER_H_
