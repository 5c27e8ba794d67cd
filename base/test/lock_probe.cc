/*
 * Probes a lock from a short-lived thread.
 */
#include "base/test/lock_probe.h"

#include <thread>

namespace base::test {

bool TryLockFromAnotherThread(Lock& lock) {
  bool acquired = false;
  // Joining before the return lets `acquired` be a plain bool captured by reference.
  std::thread([&] {
    if (lock.Try()) {
      acquired = true;
      lock.Release();
    }
  }).join();
  return acquired;
}

}  // namespace base::test
