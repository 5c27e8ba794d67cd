/*
 * Takes the contended path of Acquire: retries with growing pauses through SpinForLock and sleeps
 * only when that fails.
 */
#include "base/allocator/spin_block_lock.h"

#include <immintrin.h>

namespace base::allocator {

void SpinBlockLock::AcquireSpinningThenBlocking() {
  if (internal::SpinForLock([this] { return ::TryAcquireSRWLockExclusive(&lock_) != 0; },
                            [] { _mm_pause(); })) {
    return;
  }
  ::AcquireSRWLockExclusive(&lock_);
}

}  // namespace base::allocator
