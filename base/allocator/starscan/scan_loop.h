// The scanner's word loop: every 64-bit word of a range whose top 30 bits
// equal the regular pool's base is handed to a visitor, in address order.
// Level 2 tests four words per step with AVX2, level 1 two words with
// SSE4.1, level 0 one word; the vector loops run while 32 (16) bytes
// remain and finish word by word. Words are read as they are, unlocked.
#ifndef BASE_ALLOCATOR_STARSCAN_SCAN_LOOP_H_
#define BASE_ALLOCATOR_STARSCAN_SCAN_LOOP_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

inline constexpr uintptr_t kScanPoolMask = 0xFFFFFFFC00000000;

// Returns what the visitor found for `word` (bytes marked), summed.
using ScanWordVisitor = size_t (*)(void* context, uintptr_t word);

// `begin` and `end` are 8-byte aligned. Returns the sum of the visitor's
// results.
size_t ScanWords(uint8_t vector_level, uintptr_t begin, uintptr_t end, uintptr_t pool_base,
                 ScanWordVisitor visit, void* context);

// The vector level the processor allows: 2 with AVX2, 1 with SSE4.1, else 0.
uint8_t ScanVectorLevel();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STARSCAN_SCAN_LOOP_H_
