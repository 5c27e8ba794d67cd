/*
 * Holds the mode check that FromPlatform runs, outside the template so the wrappers share it;
 * empty regions pass.
 */
#include "base/memory/shared_region_wrapper.h"

#include "base/check.h"

namespace base::internal {

void CheckSharedRegionMode(const PlatformSharedRegion& region, SharedRegionMode mode) {
  CHECK(!region.IsValid() || region.GetMode() == mode)
      << "region of mode " << static_cast<int>(region.GetMode()) << " wrapped as mode "
      << static_cast<int>(mode);
}

}  // namespace base::internal
