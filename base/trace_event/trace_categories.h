// The library's table of trace categories.
//
// A trace site names its category by a string literal; the trace macros
// turn the literal into its index in this table at compile time, so the
// site's check is one read of that category's state byte. A literal that is
// not in the table is a dynamic category, checked by name against the
// active sessions at run time (slow, for rarely used names). Record 0 is the
// overflow category that no site names.
//
// Adding a category: append a record; names are unique; a group of names is
// written with commas ("base,toplevel") and is on when any part is.
#ifndef BASE_TRACE_EVENT_TRACE_CATEGORIES_H_
#define BASE_TRACE_EVENT_TRACE_CATEGORIES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/trace_event/tracing/track_event_category.h"

namespace base::trace_event {

using tracing::MakeCategory;

inline constexpr tracing::TrackEventCategory kTraceCategories[] = {
    MakeCategory("__overflow", "Events of categories beyond the table"),
    MakeCategory("base", "The foundation library"),
    MakeCategory("base,toplevel"),
    MakeCategory("disabled-by-default-base", "Detailed foundation events"),
    MakeCategory("disabled-by-default-lifecycles", "Tasks posted to disabled queues"),
    MakeCategory("disabled-by-default-memory-infra", "Memory dumps"),
    MakeCategory("disabled-by-default-sequence_manager", "Scheduler internals"),
    MakeCategory("disabled-by-default-sequence_manager.debug", "Scheduler snapshots"),
    MakeCategory("disabled-by-default-sequence_manager.verbose_snapshots",
                 "Scheduler snapshots with every task"),
    MakeCategory("disabled-by-default-toplevel.ipc", "IPC details of tasks"),
    MakeCategory("disabled-by-default-vexscope.timeline", "Task runs for timelines"),
    MakeCategory("disabled-by-default-vyrom", "Message pipe life"),
    MakeCategory("fyrel", "Long tasks"),
    MakeCategory("ipc", "Inter-process communication"),
    MakeCategory("log", "Log messages"),
    MakeCategory("scheduler", "Task details for the scheduler"),
    MakeCategory("scheduler.long_tasks", "Tasks of 4 ms or more"),
    MakeCategory("sequence_manager", "The sequence manager"),
    MakeCategory("toplevel", "Top-level work of a thread"),
    MakeCategory("toplevel.flow", "Flows from task posts to task runs"),
    MakeCategory("wakeup.flow", "Flows of cross-thread wake-ups"),
    MakeCategory("wakeup.flow,toplevel.flow"),
};

inline constexpr size_t kTraceCategoryCount = std::size(kTraceCategories);
inline constexpr size_t kDynamicCategory = tracing::CategoryRef::kDynamic;

// The index of `name` in the table, or kDynamicCategory.
constexpr size_t CategoryIndex(std::string_view name) {
  for (size_t i = 1; i < kTraceCategoryCount; ++i) {
    if (name == kTraceCategories[i].name) return i;
  }
  return kDynamicCategory;
}

// One state byte per record: bit i while instance i records the category.
extern std::atomic<uint8_t> g_category_state[kTraceCategoryCount];

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_CATEGORIES_H_
