// SpinBlockLock: the allocator's lock. An exclusive Windows slim
// reader-writer lock, acquired after a short spin: one try, then up to eight
// further tries separated by 1, 2, 4, 8, 16, 16, 16 and 16 pause
// instructions (the spin stops once 64 or more pauses have been spent), then
// a blocking acquire. Not recursive: taking it twice on one thread
// deadlocks. Constant-initialised (zero is unlocked), so process-wide locks
// need no static initialiser.
#ifndef BASE_ALLOCATOR_SPIN_BLOCK_LOCK_H_
#define BASE_ALLOCATOR_SPIN_BLOCK_LOCK_H_

#include <windows.h>

namespace base::allocator {

class SpinBlockLock {
 public:
  constexpr SpinBlockLock() = default;
  SpinBlockLock(const SpinBlockLock&) = delete;
  SpinBlockLock& operator=(const SpinBlockLock&) = delete;

  void Acquire() {
    if (::TryAcquireSRWLockExclusive(&lock_)) return;
    int pauses_spent = 0;
    int pauses = 1;
    while (pauses_spent < kSpinPauses) {
      if (::TryAcquireSRWLockExclusive(&lock_)) return;
      for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
      pauses_spent += pauses;
      if (pauses < kMaxPausesPerRound) pauses *= 2;
    }
    ::AcquireSRWLockExclusive(&lock_);
  }
  bool TryAcquire() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }

 private:
  static constexpr int kSpinPauses = 64;
  static constexpr int kMaxPausesPerRound = 16;

  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SpinBlockLockScope {
 public:
  explicit SpinBlockLockScope(SpinBlockLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~SpinBlockLockScope() { lock_.Release(); }
  SpinBlockLockScope(const SpinBlockLockScope&) = delete;
  SpinBlockLockScope& operator=(const SpinBlockLockScope&) = delete;

 private:
  SpinBlockLock& lock_;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_SPIN_BLOCK_LOCK_H_
