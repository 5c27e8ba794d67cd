/*
 * Creates and maps writable regions, and turns one into a read-only region by consuming it: the
 * platform region is taken out of its wrapper, downgraded, then wrapped again as read-only.
 */
#include "base/memory/writable_shared_region.h"

#include <utility>

namespace base {

WritableSharedRegion WritableSharedRegion::Create(uint64_t size) {
  return FromPlatform(PlatformSharedRegion::CreateWritable(size));
}

ReadOnlySharedRegion WritableSharedRegion::ConvertToReadOnly(WritableSharedRegion region) {
  PlatformSharedRegion platform = TakePlatformRegion(std::move(region));
  // The region was moved in, so a failed downgrade leaves the caller with no region.
  if (!platform.MakeReadOnly()) return {};
  return ReadOnlySharedRegion::FromPlatform(std::move(platform));
}

WritableSharedMapping WritableSharedRegion::Map(SharedRegionMapper* mapper) const {
  return MapAt(0, region_.GetSize(), mapper);
}

WritableSharedMapping WritableSharedRegion::MapAt(uint64_t offset, uint64_t size,
                                                  SharedRegionMapper* mapper) const {
  std::optional<std::span<uint8_t>> view = region_.MapAt(offset, size, mapper);
  if (!view) return {};
  return WritableSharedMapping(*view, size, region_.GetGuid(), mapper);
}

}  // namespace base
