// Lock: the mutual-exclusion lock of the library.
//
//   Lock lock_;
//   int value_ GUARDED_BY(lock_);
//   ...
//   AutoLock hold(lock_);
//   ++value_;
//
// One exclusive slim reader-writer lock word; all bits zero is unlocked, so
// a Lock is constant-initialised and may live in static storage without an
// initialiser. Destroying one does nothing. It records no owner, is not
// recursive and has no shared mode: acquiring it twice on one thread
// deadlocks, and releasing a lock the thread does not hold is not detected.
//
// Acquiring tries once, inline; only when the try fails does it call the
// shared blocking path, which waits inside the operating system. Any thread
// may acquire and release; there is no lock ordering enforced here.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <windows.h>

#include "base/thread_annotations.h"

namespace base {

class LOCKABLE Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() EXCLUSIVE_LOCK_FUNCTION() {
    if (!::TryAcquireSRWLockExclusive(&srw_lock_)) AcquireBlocking();
  }
  void Release() UNLOCK_FUNCTION() { ::ReleaseSRWLockExclusive(&srw_lock_); }

  // One try; true when the lock is now held by the caller.
  bool Try() EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    return ::TryAcquireSRWLockExclusive(&srw_lock_) != 0;
  }

  // The lock word, for a condition variable that waits on it.
  SRWLOCK* native_handle() { return &srw_lock_; }

 private:
  // The contended path: blocks until the lock is acquired.
  void AcquireBlocking();

  SRWLOCK srw_lock_ = SRWLOCK_INIT;
};

// Holds a Lock for the rest of the scope.
class SCOPED_LOCKABLE AutoLock {
 public:
  explicit AutoLock(Lock& lock) EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_.Acquire();
  }
  ~AutoLock() UNLOCK_FUNCTION() { lock_.Release(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Lock& lock_;
};

// Releases a held Lock for the rest of the scope and takes it again at the
// scope's end (to call out of a locked region).
class SCOPED_LOCKABLE AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) UNLOCK_FUNCTION(lock) : lock_(lock) {
    lock_.Release();
  }
  // The analysis treats the end of any scoped lock as a release; it knows
  // that this one re-acquires.
  ~AutoUnlock() UNLOCK_FUNCTION() { lock_.Acquire(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
