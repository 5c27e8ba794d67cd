// UnsafeSharedRegion: a shared-memory region that stays writable and may be
// duplicated, so every holder of every copy may write it. For memory that
// two processes write together (data pipes, shared buffers).
//
//   UnsafeSharedRegion region = UnsafeSharedRegion::FromPlatform(
//       PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, size));
//   UnsafeSharedRegion second = region.Duplicate();
//   WritableSharedMapping view = region.Map();
//
// See shared_region_wrapper.h for what every region wrapper does.
#ifndef BASE_MEMORY_UNSAFE_SHARED_REGION_H_
#define BASE_MEMORY_UNSAFE_SHARED_REGION_H_

#include <cstdint>

#include "base/memory/shared_region_mapping.h"
#include "base/memory/shared_region_wrapper.h"

namespace base {

class UnsafeSharedRegion
    : public SharedRegionWrapper<UnsafeSharedRegion, SharedRegionMode::kUnsafe> {
 public:
  // A second handle to the same section; empty when duplication fails.
  UnsafeSharedRegion Duplicate() const;

  // Mapped exactly as a writable region is.
  WritableSharedMapping Map(SharedRegionMapper* mapper = nullptr) const;
  WritableSharedMapping MapAt(uint64_t offset, uint64_t size,
                              SharedRegionMapper* mapper = nullptr) const;
};

}  // namespace base

#endif  // BASE_MEMORY_UNSAFE_SHARED_REGION_H_
