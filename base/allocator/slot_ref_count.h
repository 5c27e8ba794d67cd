// Slot reference counts: the 32-bit word that a root with slot reference
// counts keeps for every slot it hands out, and the lookup of a guarded-pool
// address's slot.
//
// The word: bit 0 is the owner's (set when the slot is handed out, cleared
// by the owner's free), bits 1-29 count references in steps of 2, bits
// 30-31 are not used. It lies in the slot's last 4 bytes (the extras such a
// root adds to every request), or, for a slot that starts on a 4 KiB
// boundary (every direct mapping's does), in the super page's side table.
// It is changed only atomically; any thread may.
#ifndef BASE_ALLOCATOR_SLOT_REF_COUNT_H_
#define BASE_ALLOCATOR_SLOT_REF_COUNT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base::allocator {

struct SlotSpanRecord;

inline constexpr uint32_t kSlotRefOwnerBit = 1;
inline constexpr uint32_t kSlotRefOne = 2;
inline constexpr uint32_t kSlotRefLow30Bits = (1u << 30) - 1;
inline constexpr uint32_t kSlotRefCountMask = 0x3FFFFFFE;
// The count of references at which acquiring one more stops the process.
inline constexpr uint32_t kSlotRefCountLimit = 0x1FFFFFFE;

// The count word of the slot of `slot_size` bytes that starts at
// `slot_start`.
std::atomic<uint32_t>* SlotRefCountWord(uintptr_t slot_start, size_t slot_size);

// The slot holding `address`, an address of the guarded pool inside a slot
// (the one-past-the-end address of its usable bytes included).
struct SlotOfAddress {
  uintptr_t start;
  SlotSpanRecord* span;
  size_t slot_size;  // the bucket's slot size
};
SlotOfAddress FindSlotOfAddress(uintptr_t address);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_SLOT_REF_COUNT_H_
