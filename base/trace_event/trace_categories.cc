#include "base/trace_event/trace_categories.h"

namespace base::trace_event {

constinit std::atomic<uint8_t> g_category_state[kTraceCategoryCount] = {};

}  // namespace base::trace_event

namespace base::tracing {

// The table the tracing layer serves.
const CategoryRegistry& GetCategoryRegistry() {
  static constexpr CategoryRegistry registry = {
      trace_event::kTraceCategories, trace_event::g_category_state,
      trace_event::kTraceCategoryCount};
  return registry;
}

}  // namespace base::tracing
