#include "base/allocator/guarded_ptr.h"

#include <cstdint>

namespace base::allocator {

uintptr_t g_guarded_pool_base = ~uintptr_t{0};

namespace {

// Installed only by tests; null in every real run.
const SlotRefOperationsForTesting* g_operations_for_testing = nullptr;

}  // namespace

// No guarded pool exists yet, so outside tests no address passes the pool
// test and these are never reached; they stop the process if they ever are.
void* AcquireSlotRef(const volatile void* address) {
  if (g_operations_for_testing) return g_operations_for_testing->acquire(address);
  __builtin_trap();
}

void ReleaseSlotRef(const volatile void* address) {
  if (g_operations_for_testing) return g_operations_for_testing->release(address);
  __builtin_trap();
}

void CheckPointerStaysInSlot(const volatile void* base, const volatile void* moved,
                             size_t element_size) {
  if (g_operations_for_testing) {
    return g_operations_for_testing->check_stays_in_slot(base, moved, element_size);
  }
  __builtin_trap();
}

// The dangling-pointer check is switched off in this system.
void CheckSlotNotFreed(const volatile void*) {}

void SetGuardedPoolForTesting(uintptr_t pool_base,
                              const SlotRefOperationsForTesting* operations) {
  // The real pool's base (all ones until the pools are reserved), put back
  // when the stand-in goes.
  static uintptr_t real_pool_base = ~uintptr_t{0};
  if (operations && !g_operations_for_testing) real_pool_base = g_guarded_pool_base;
  g_operations_for_testing = operations;
  g_guarded_pool_base = operations ? pool_base : real_pool_base;
}

}  // namespace base::allocator
