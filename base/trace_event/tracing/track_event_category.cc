/*
 * Takes packed category names apart and answers which instances record a category, as a mask with
 * bit i for instance i: one atomic load for table entries, a locked search of each active session
 * for dynamic names.
 */
#include "base/trace_event/tracing/track_event_category.h"

#include "base/trace_event/tracing/internal/tracing_instance.h"
#include "base/trace_event/tracing/track_event_source.h"

namespace base::tracing {

std::string_view CategoryPart(const TrackEventCategory& category, int k) {
  if (k < 0 || k >= category.part_count) return {};
  size_t offset = 0;
  // Skips the earlier parts and their commas: in "wakeup.flow,toplevel.flow" the lengths are 11
  // and 13, so part 1 starts at offset 12.
  for (int i = 0; i < k; ++i) {
    offset += ((category.part_lengths >> (8 * i)) & 0xFF) + 1;
  }
  return std::string_view(category.name + offset,
                          (category.part_lengths >> (8 * k)) & 0xFF);
}

uint8_t CategoryInstances(const CategoryRef& category) {
  if (!category.is_dynamic()) {
    const CategoryRegistry& registry = GetCategoryRegistry();
    if (category.index >= registry.count) return 0;
    return registry.state[category.index].load(std::memory_order_relaxed);
  }
  const uint8_t active =
      GetTrackEventSourceState().valid_instances.load(std::memory_order_acquire);
  if (!active || !category.name) return 0;
  uint8_t result = 0;
  for (int i = 0; i < kMaxTracingInstances; ++i) {
    if (!(active & (1u << i))) continue;
    internal::TracingInstance& instance = internal::GetTracingInstance(i);
    AutoLock hold(instance.lock);
    // The session may have stopped after the active mask was read, so it is checked again under
    // the lock that is held while its configuration is read.
    if (instance.session_id.load(std::memory_order_relaxed) != 0 &&
        internal::ConfigEnablesCategory(instance.enabled_categories,
                                        category.name)) {
      result |= static_cast<uint8_t>(1u << i);
    }
  }
  return result;
}

}  // namespace base::tracing
