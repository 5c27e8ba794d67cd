// SpinBlockLock: the allocator's lock. An exclusive slim reader-writer lock
// that spins briefly before it blocks: allocator critical sections are a
// few dozen instructions, so a contended acquire usually succeeds within a
// few pause instructions, and going to sleep costs far more than that.
//
// Acquire: one try; on failure up to eight further tries separated by runs
// of 1, 2, 4, 8, 16, 16, 16 and 16 pauses (stopping once 64 or more pauses
// have been spent); then a blocking acquire. Not recursive: acquiring it
// again on the thread that holds it never returns.
//
// Constant-initialised and trivially destructible, so roots and registries
// that live in static storage need no initialiser and no exit-time
// destructor.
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
    AcquireSpinningThenBlocking();
  }
  bool TryAcquire() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }

  // The number of pause instructions a contended acquire spends before it
  // blocks, and the number of tries it makes (the first one included).
  static constexpr int kSpinPauses = 1 + 2 + 4 + 8 + 16 + 16 + 16 + 16;
  static constexpr int kTries = 9;

 private:
  void AcquireSpinningThenBlocking();

  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a SpinBlockLock for its scope.
class SpinBlockLockScope {
 public:
  explicit SpinBlockLockScope(SpinBlockLock& lock) : lock_(lock) { lock_.Acquire(); }
  SpinBlockLockScope(const SpinBlockLockScope&) = delete;
  SpinBlockLockScope& operator=(const SpinBlockLockScope&) = delete;
  ~SpinBlockLockScope() { lock_.Release(); }

 private:
  SpinBlockLock& lock_;
};

// Releases a held SpinBlockLock for its scope and takes it back at the end:
// around reports that may allocate, and around work that must not block
// the lock's other users.
class SpinBlockUnlockScope {
 public:
  explicit SpinBlockUnlockScope(SpinBlockLock& lock) : lock_(lock) { lock_.Release(); }
  SpinBlockUnlockScope(const SpinBlockUnlockScope&) = delete;
  SpinBlockUnlockScope& operator=(const SpinBlockUnlockScope&) = delete;
  ~SpinBlockUnlockScope() { lock_.Acquire(); }

 private:
  SpinBlockLock& lock_;
};

namespace internal {

// The spin after a failed first try, with the try and the pause as
// parameters so that tests can count them: rounds of one try followed by a
// run of pauses (1, 2, 4, 8, then 16 each), until 64 or more pauses have
// been spent. Returns true when a try succeeded, false when the rounds ran
// out (the caller then blocks).
template <typename TryAcquire, typename Pause>
bool SpinForLock(TryAcquire try_acquire, Pause pause) {
  int spent = 0;
  for (int pauses = 1; spent < 64; pauses = pauses < 16 ? pauses * 2 : 16) {
    if (try_acquire()) return true;
    for (int i = 0; i < pauses; ++i) pause();
    spent += pauses;
  }
  return false;
}

}  // namespace internal

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_SPIN_BLOCK_LOCK_H_
