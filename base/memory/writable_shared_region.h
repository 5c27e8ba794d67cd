// WritableSharedRegion: a shared-memory region whose holder alone may write
// it; it can be given away only after conversion to a ReadOnlySharedRegion
// (it is never duplicated).
//
//   WritableSharedRegion region = WritableSharedRegion::Create(size);
//   WritableSharedMapping view = region.Map();
//   ...fill view.memory()...
//   ReadOnlySharedRegion shared = WritableSharedRegion::ConvertToReadOnly(std::move(region));
//
// See shared_region_wrapper.h for what every region wrapper does.
#ifndef BASE_MEMORY_WRITABLE_SHARED_REGION_H_
#define BASE_MEMORY_WRITABLE_SHARED_REGION_H_

#include <cstdint>

#include "base/memory/read_only_shared_region.h"
#include "base/memory/shared_region_mapping.h"
#include "base/memory/shared_region_wrapper.h"

namespace base {

class WritableSharedRegion
    : public SharedRegionWrapper<WritableSharedRegion, SharedRegionMode::kWritable> {
 public:
  // A new region of `size` bytes; empty for 0, for sizes above
  // PlatformSharedRegion::kMaxCreateSize and on failure.
  static WritableSharedRegion Create(uint64_t size);

  // The same section, with the write access gone from its handle; empty on
  // failure (the writable handle is closed either way).
  static ReadOnlySharedRegion ConvertToReadOnly(WritableSharedRegion region);

  // The whole region, or `size` bytes from `offset`, mapped for writing;
  // empty on failure (PlatformSharedRegion::MapAt says when).
  WritableSharedMapping Map(SharedRegionMapper* mapper = nullptr) const;
  WritableSharedMapping MapAt(uint64_t offset, uint64_t size,
                              SharedRegionMapper* mapper = nullptr) const;
};

}  // namespace base

#endif  // BASE_MEMORY_WRITABLE_SHARED_REGION_H_
