#include "base/allocator/size_classes.h"

namespace base::allocator {

static_assert(internal::kSizeTable.sizes[0] == 16);
static_assert(internal::kSizeTable.sizes[23] == 512);
static_assert(internal::kSizeTable.sizes[71] == 32768);
static_assert(internal::kSizeTable.sizes[109] == 917504);
static_assert(internal::kSizeTable.sizes[kSizeClassCount - 1] == kMaxBucketedSize);

uint8_t ChooseSpanPages(uint32_t slot_size) {
  if (slot_size > kMaxMultiSlotSize) {
    // One slot per span; the page count must fit in a byte.
    if (slot_size >= (1u << 20)) __builtin_trap();
    return static_cast<uint8_t>(slot_size / kSystemPageSize);
  }
  double best_ratio = 1.0;
  uint8_t best_pages = 0;
  for (uint32_t pages = 3; pages <= 16; ++pages) {
    const uint32_t bytes = pages * kSystemPageSize;
    uint32_t waste = bytes % slot_size;
    // A system page left empty in the span's last span page is wasted
    // metadata; it counts a little against the candidate.
    const uint32_t empty_pages =
        (kSystemPagesPerSpanPage - pages % kSystemPagesPerSpanPage) % kSystemPagesPerSpanPage;
    waste += 8 * empty_pages;
    const double ratio = static_cast<double>(waste) / bytes;
    if (ratio < best_ratio) {
      best_ratio = ratio;
      best_pages = static_cast<uint8_t>(pages);
    }
  }
  return best_pages;
}

}  // namespace base::allocator
