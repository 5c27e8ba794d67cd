/*
 * Forwards mapping requests to the default mapper while logging them, and relies on a view's start
 * address, which shortening leaves unchanged, to recognise at Unmap the views it handed out.
 */
#include "base/test/test_shared_region_mapper.h"

#include <algorithm>

namespace base::test {

std::optional<std::span<uint8_t>> TestSharedRegionMapper::Map(HANDLE section,
                                                              bool write_allowed,
                                                              uint64_t offset, uint64_t size) {
  map_calls_.push_back({write_allowed, offset, size});
  if (fail_) return std::nullopt;
  std::optional<std::span<uint8_t>> view =
      GetDefaultSharedRegionMapper()->Map(section, write_allowed, offset, size);
  if (!view) return view;
  live_views_.push_back(view->data());
  // Clamped to the view's size so that the subtraction below cannot wrap: with a 4096-byte view,
  // 16 leaves 4080 bytes and 5000 leaves an empty view.
  const uint64_t shortened = std::min<uint64_t>(shorten_by_, view->size());
  return view->first(view->size() - shortened);
}

void TestSharedRegionMapper::Unmap(std::span<uint8_t> view) {
  unmapped_.push_back(view.data());
  auto it = std::find(live_views_.begin(), live_views_.end(), view.data());
  if (it == live_views_.end()) return;  // not one of ours: left alone
  live_views_.erase(it);
  GetDefaultSharedRegionMapper()->Unmap(view);
}

}  // namespace base::test
