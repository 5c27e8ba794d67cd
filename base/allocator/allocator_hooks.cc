#include "base/allocator/allocator_hooks.h"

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

void SetFreeHooksForTesting(FreeObserverHook observer, FreeOverrideHook override_hook,
                            FreedSlotFillHook fill) {
  g_free_observer = observer;
  g_free_override = override_hook;
  g_freed_slot_fill = fill;
  g_hooks_installed = (observer || override_hook || fill) ? 1 : 0;
}

}  // namespace base::allocator
