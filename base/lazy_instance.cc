/*
 * Decides by one compare-and-swap which thread makes a lazy object, and holds the others until the
 * state word leaves 1. The winner must call LazyInstanceCompleteCreation, even with null, or the
 * waiters never return.
 */
#include "base/lazy_instance.h"

#include <windows.h>

#include "base/at_exit_manager.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

namespace {

// How long a waiter yields before it starts sleeping between looks.
constexpr TimeSpan kYieldingWait = TimeSpan::FromMicroseconds(1000);

}  // namespace

bool LazyInstanceNeedsCreation(std::atomic<uintptr_t>* state) {
  uintptr_t expected = 0;
  if (state->compare_exchange_strong(expected, kLazyInstanceStateCreating,
                                     std::memory_order_acquire)) {
    return true;
  }
  // The failed exchange has stored the current state in `expected`; an address there means the
  // object exists already.
  if (expected != kLazyInstanceStateCreating) return false;

  const TickTime start = TickTime::Now();
  while (state->load(std::memory_order_acquire) == kLazyInstanceStateCreating) {
    if (TickTime::Now() - start < kYieldingWait) {
      PlatformThread::YieldCurrentThread();
    } else {
      PlatformThread::Sleep(TimeSpan::FromMilliseconds(1));
    }
  }
  return false;
}

void LazyInstanceCompleteCreation(std::atomic<uintptr_t>* state, void* object,
                                  void (*destructor)(void*), void* argument) {
  // Release pairs with the acquire loads, so a thread that sees the address also sees the
  // constructed object.
  state->store(reinterpret_cast<uintptr_t>(object), std::memory_order_release);
  if (object && destructor) AtExitManager::RegisterCallback(destructor, argument);
}

}  // namespace base
