/*
 * Forwards duplication and mapping to the platform region the wrapper holds. A failed platform
 * mapping becomes an empty WritableSharedMapping; a successful one carries the region's GUID and
 * the mapper that was passed in.
 */
#include "base/memory/unsafe_shared_region.h"

namespace base {

UnsafeSharedRegion UnsafeSharedRegion::Duplicate() const {
  return FromPlatform(region_.Duplicate());
}

WritableSharedMapping UnsafeSharedRegion::Map(SharedRegionMapper* mapper) const {
  return MapAt(0, region_.GetSize(), mapper);
}

WritableSharedMapping UnsafeSharedRegion::MapAt(uint64_t offset, uint64_t size,
                                                SharedRegionMapper* mapper) const {
  std::optional<std::span<uint8_t>> view = region_.MapAt(offset, size, mapper);
  if (!view) return {};
  return WritableSharedMapping(*view, size, region_.GetGuid(), mapper);
}

}  // namespace base
