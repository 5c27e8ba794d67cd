// SharedRegionWrapper: what ReadOnlySharedRegion, WritableSharedRegion and
// UnsafeSharedRegion have in common. Each holds one PlatformSharedRegion
// whose mode, while it is valid, is the wrapper's own, so the type says
// what a holder may do with the region.
//
//   WritableSharedRegion region = WritableSharedRegion::FromPlatform(std::move(platform));
//   PlatformSharedRegion back = WritableSharedRegion::TakePlatformRegion(std::move(region));
//
// Wrapping a valid region of another mode stops the process; wrapping an
// empty one gives an empty wrapper. Wrappers are moved, never copied;
// destruction closes the handle. One thread at a time uses a wrapper.
#ifndef BASE_MEMORY_SHARED_REGION_WRAPPER_H_
#define BASE_MEMORY_SHARED_REGION_WRAPPER_H_

#include <cstdint>
#include <utility>

#include "base/memory/platform_shared_region.h"

namespace base {

namespace internal {

// Stops the process when `region` is valid and of another mode than `mode`.
void CheckSharedRegionMode(const PlatformSharedRegion& region, SharedRegionMode mode);

}  // namespace internal

template <typename Wrapper, SharedRegionMode kMode>
class SharedRegionWrapper {
 public:
  static constexpr SharedRegionMode kRegionMode = kMode;

  SharedRegionWrapper() = default;
  SharedRegionWrapper(SharedRegionWrapper&&) noexcept = default;
  SharedRegionWrapper& operator=(SharedRegionWrapper&&) noexcept = default;
  SharedRegionWrapper(const SharedRegionWrapper&) = delete;
  SharedRegionWrapper& operator=(const SharedRegionWrapper&) = delete;
  ~SharedRegionWrapper() = default;

  static Wrapper FromPlatform(PlatformSharedRegion region) {
    internal::CheckSharedRegionMode(region, kMode);
    Wrapper wrapper;
    wrapper.region_ = std::move(region);
    return wrapper;
  }

  // Consumes the wrapper and hands out its region.
  static PlatformSharedRegion TakePlatformRegion(Wrapper wrapper) {
    return std::move(wrapper.region_);
  }

  bool IsValid() const { return region_.IsValid(); }
  uint64_t GetSize() const { return region_.GetSize(); }
  const RandomToken& GetGuid() const { return region_.GetGuid(); }
  const PlatformSharedRegion& GetPlatformRegion() const { return region_; }

 protected:
  PlatformSharedRegion region_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_REGION_WRAPPER_H_
