/*
 * Maps part of a region through the wrapped platform region, then pairs the resulting bytes with
 * the region's identity and mapper.
 */
#include "base/memory/read_only_shared_region.h"

namespace base {

ReadOnlySharedMapping ReadOnlySharedRegion::MapAt(uint64_t offset, uint64_t size,
                                                  SharedRegionMapper* mapper) const {
  std::optional<std::span<uint8_t>> view = region_.MapAt(offset, size, mapper);
  if (!view) return {};
  return ReadOnlySharedMapping(*view, size, region_.GetGuid(), mapper);
}

}  // namespace base
