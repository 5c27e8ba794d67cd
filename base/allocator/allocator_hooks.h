// The allocator's free hooks: process-wide function pointers that, when
// set, watch every free (the observer), may take a free over (the
// override), and replace the overwriting of freed slots that still have
// references (the fill). Nothing in this library sets them, so every hook
// is empty and the flag clear; they are read without synchronisation.
//
// The root's free path (FreeWithHooks) and the freed-slot fill
// (FillFreedSlot) that consult them sit with the root.
#ifndef BASE_ALLOCATOR_ALLOCATOR_HOOKS_H_
#define BASE_ALLOCATOR_ALLOCATOR_HOOKS_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

// What the free observer is told; its first field is the address.
struct FreeNotification {
  void* address;
};

using FreeObserverHook = void (*)(const FreeNotification& notification);
using FreeOverrideHook = bool (*)(void* address);
using FreedSlotFillHook = void (*)(void* slot, size_t size);

// Whether hooks are installed (bit 0 of the process's flag).
bool AreFreeHooksInstalled();

// Calls the observer when one is set.
void RunFreeObserverHook(const FreeNotification& notification);
// The override's answer when one is set (true: it took care of the free),
// else false.
bool RunFreeOverrideHook(void* address);
// The fill hook, or null.
FreedSlotFillHook GetFreedSlotFillHook();

// Test seam: sets the three hooks and the installed flag (set when any hook
// is given). Tests only, with no other thread freeing at the time.
void SetFreeHooksForTesting(FreeObserverHook observer, FreeOverrideHook override_hook,
                            FreedSlotFillHook fill);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_HOOKS_H_
