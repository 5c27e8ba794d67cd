/*
 * Joins two 32-bit draws, masks them to a 64 KiB multiple and adds an equally aligned offset.
 */
#include "base/allocator/random_page_base.h"

#include "base/allocator/allocator_base/fast_random.h"

namespace base::allocator {

uintptr_t RandomPageBase() {
  // Separate statements fix the order of the draws.
  const uint64_t high = SharedRandomUint32();
  const uint64_t low = SharedRandomUint32();
  const uint64_t random = (high << 32) | low;
  return static_cast<uintptr_t>(random & kRandomPageBaseMask) + kRandomPageBaseOffset;
}

}  // namespace base::allocator
