// The random page base: the address hint with which the page allocator
// places reservations that carry no hint of their own, so that the pools
// land at a different place in every process.
#ifndef BASE_ALLOCATOR_RANDOM_PAGE_BASE_H_
#define BASE_ALLOCATOR_RANDOM_PAGE_BASE_H_

#include <cstdint>

namespace base::allocator {

inline constexpr uintptr_t kRandomPageBaseMask = 0x7FFFFFFF0000;
inline constexpr uintptr_t kRandomPageBaseOffset = 0x80000000;

// A multiple of 64 KiB from 0x80000000 up to 0x80007FFF0000, from two draws
// of SharedRandomUint32 (the first forms the upper half). Note that the top
// of that range lies above the user address range (0x7FFFFFFEFFFF): a
// reservation at such a hint fails, and the page allocator moves on.
uintptr_t RandomPageBase();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_RANDOM_PAGE_BASE_H_
