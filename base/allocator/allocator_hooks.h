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

class AllocatorRoot;
struct SlotSpanRecord;

// The free of a block that a reallocation replaces: with hooks installed,
// the observer hears of it and the override may take it over; otherwise (and
// when the override declines) the root's free path, exactly as free's.
// Null does nothing.
void FreeWithHooks(void* address);

// Overwrites the usable bytes of a freed slot that references still hold
// (the raw size when its span records one, else the slot size, less the
// root's extras): with the fill hook when one is set, else with 0xEF.
void FillFreedSlot(const AllocatorRoot* root, const SlotSpanRecord* span, uintptr_t slot);

// Test seam: sets the three hooks and the installed flag (set when any hook
// is given). Tests only, with no other thread freeing at the time.
void SetFreeHooksForTesting(FreeObserverHook observer, FreeOverrideHook override_hook,
                            FreedSlotFillHook fill);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_HOOKS_H_
