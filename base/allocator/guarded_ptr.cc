#include "base/allocator/guarded_ptr.h"

#include <atomic>
#include <cstdint>

#include "base/allocator/allocator_root.h"
#include "base/allocator/slot_ref_count.h"
#include "base/allocator/slot_span.h"

namespace base::allocator {

uintptr_t g_guarded_pool_base = ~uintptr_t{0};

namespace {

// Installed only by tests; null in every real run.
const SlotRefOperationsForTesting* g_operations_for_testing = nullptr;

// The dangling-pointer check's switch and report hook. Nothing in this
// system turns the check on or replaces the hook.
constinit bool g_dangling_check_enabled = false;
void IgnoreDanglingSlot(const volatile void*) {}
using DanglingReportHook = void (*)(const volatile void* count_word);
constinit DanglingReportHook g_dangling_report = &IgnoreDanglingSlot;

}  // namespace

void* AcquireSlotRef(const volatile void* address) {
  if (g_operations_for_testing) return g_operations_for_testing->acquire(address);
  const SlotOfAddress slot = FindSlotOfAddress(reinterpret_cast<uintptr_t>(address));
  std::atomic<uint32_t>* const word = SlotRefCountWord(slot.start, slot.slot_size);
  const uint32_t old = word->fetch_add(kSlotRefOne, std::memory_order_relaxed);
  if ((old & kSlotRefCountMask) == kSlotRefCountLimit) __builtin_trap();
  return word;
}

void ReleaseSlotRef(const volatile void* address) {
  if (g_operations_for_testing) return g_operations_for_testing->release(address);
  const SlotOfAddress slot = FindSlotOfAddress(reinterpret_cast<uintptr_t>(address));
  std::atomic<uint32_t>* const word = SlotRefCountWord(slot.start, slot.slot_size);
  const uint32_t now = word->fetch_sub(kSlotRefOne, std::memory_order_acq_rel) - kSlotRefOne;
  if ((now & kSlotRefLow30Bits) != 0) return;
  // The owner freed the slot and this was the last reference: free it now.
  AllocatorRoot* const root = ExtentOf(SuperPageOf(slot.start))->root;
  root->SubtractQuarantined(slot.slot_size);
  root->ReturnSlot(slot.start, slot.span);
}

void CheckPointerStaysInSlot(const volatile void* base, const volatile void* moved,
                             size_t element_size) {
  if (g_operations_for_testing) {
    return g_operations_for_testing->check_stays_in_slot(base, moved, element_size);
  }
  const SlotOfAddress slot = FindSlotOfAddress(reinterpret_cast<uintptr_t>(base));
  const size_t size = slot.span->stores_raw_size() ? slot.span->raw_size() : slot.slot_size;
  const uint32_t extras = ExtentOf(SuperPageOf(slot.start))->root->extras();
  const uintptr_t target = reinterpret_cast<uintptr_t>(moved);
  if (target < slot.start || target > slot.start + size - extras) __builtin_trap();
}

void CheckSlotNotFreed(const volatile void* address) {
  if (!g_dangling_check_enabled || !IsInGuardedPool(address)) return;
  const SlotOfAddress slot = FindSlotOfAddress(reinterpret_cast<uintptr_t>(address));
  std::atomic<uint32_t>* const word = SlotRefCountWord(slot.start, slot.slot_size);
  if (!(word->load(std::memory_order_relaxed) & kSlotRefOwnerBit)) g_dangling_report(word);
}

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
