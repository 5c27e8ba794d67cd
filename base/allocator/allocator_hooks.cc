/*
 * Routes a free through process-wide function pointers before a root sees it. The observer is told
 * first, the override may then claim the address, and what it declines goes to
 * AllocatorRoot::Free. FillFreedSlot is a separate path that uses only the fill pointer.
 */
#include "base/allocator/allocator_hooks.h"

#include <cstring>

#include "base/allocator/allocator_root.h"
#include "base/allocator/slot_span.h"

namespace base::allocator {

namespace {

constinit uint8_t g_hooks_installed = 0;
constinit FreeObserverHook g_free_observer = nullptr;
constinit FreeOverrideHook g_free_override = nullptr;
constinit FreedSlotFillHook g_freed_slot_fill = nullptr;

}  // namespace

bool AreFreeHooksInstalled() { return (g_hooks_installed & 1) != 0; }

void RunFreeObserverHook(const FreeNotification& notification) {
  if (g_free_observer) g_free_observer(notification);
}

bool RunFreeOverrideHook(void* address) {
  return g_free_override ? g_free_override(address) : false;
}

FreedSlotFillHook GetFreedSlotFillHook() { return g_freed_slot_fill; }

void FreeWithHooks(void* address) {
  if (!address) return;
  if (AreFreeHooksInstalled()) {
    RunFreeObserverHook(FreeNotification{address});
    if (RunFreeOverrideHook(address)) return;
  }
  AllocatorRoot::Free(address);
}

void FillFreedSlot(const AllocatorRoot* root, const SlotSpanRecord* span, uintptr_t slot) {
  const size_t slot_bytes = span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
  // Extras were added to the request before it was given a slot, so they come off either size.
  const size_t size = slot_bytes - root->extras();
  if (FreedSlotFillHook fill = GetFreedSlotFillHook()) {
    fill(reinterpret_cast<void*>(slot), size);
    return;
  }
  std::memset(reinterpret_cast<void*>(slot), 0xEF, size);
}

void SetFreeHooksForTesting(FreeObserverHook observer, FreeOverrideHook override_hook,
                            FreedSlotFillHook fill) {
  g_free_observer = observer;
  g_free_override = override_hook;
  g_freed_slot_fill = fill;
  // This flag gates only the observer and the override; FillFreedSlot tests its own pointer and
  // does not look at it.
  g_hooks_installed = (observer || override_hook || fill) ? 1 : 0;
}

}  // namespace base::allocator
