// Sizes of the allocator's address space: system pages, the allocation
// granularity of reservations, super pages and pools.
#ifndef BASE_ALLOCATOR_PAGE_ALLOCATOR_CONSTANTS_H_
#define BASE_ALLOCATOR_PAGE_ALLOCATOR_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

inline constexpr size_t kSystemPageSize = 4096;
// Reservations start and, when trimmed, end at multiples of this.
inline constexpr size_t kPageAllocationGranularity = 64 * 1024;
// The unit in which pools hand out address space.
inline constexpr size_t kSuperPageSize = 2 * 1024 * 1024;
inline constexpr size_t kSuperPageOffsetMask = kSuperPageSize - 1;
inline constexpr size_t kSuperPageBaseMask = ~kSuperPageOffsetMask;
// Every pool is one reservation of this size, aligned to its size.
inline constexpr size_t kPoolSize = size_t{16} << 30;
inline constexpr size_t kSuperPagesPerPool = kPoolSize / kSuperPageSize;  // 8192
static_assert(kSuperPagesPerPool == 8192);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_PAGE_ALLOCATOR_CONSTANTS_H_
