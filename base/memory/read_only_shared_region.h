// ReadOnlySharedRegion: a shared-memory region that can only be read, by
// this process and by every process it is given to.
//
//   ReadOnlySharedRegion region = WritableSharedRegion::ConvertToReadOnly(std::move(w));
//   ReadOnlySharedMapping view = region.MapAt(0, region.GetSize());
//
// See shared_region_wrapper.h for what every region wrapper does.
#ifndef BASE_MEMORY_READ_ONLY_SHARED_REGION_H_
#define BASE_MEMORY_READ_ONLY_SHARED_REGION_H_

#include <cstdint>

#include "base/memory/shared_region_mapping.h"
#include "base/memory/shared_region_wrapper.h"

namespace base {

class ReadOnlySharedRegion
    : public SharedRegionWrapper<ReadOnlySharedRegion, SharedRegionMode::kReadOnly> {
 public:
  // `size` bytes from `offset`, mapped without write access; empty on
  // failure (PlatformSharedRegion::MapAt says when).
  ReadOnlySharedMapping MapAt(uint64_t offset, uint64_t size,
                              SharedRegionMapper* mapper = nullptr) const;
};

}  // namespace base

#endif  // BASE_MEMORY_READ_ONLY_SHARED_REGION_H_
