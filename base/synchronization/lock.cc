#include "base/synchronization/lock.h"

namespace base {

// Out of line so that every acquisition site carries only the inline try.
void Lock::AcquireBlocking() { ::AcquireSRWLockExclusive(&srw_lock_); }

}  // namespace base
