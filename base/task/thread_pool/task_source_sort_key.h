// TaskSourceSortKey: what a thread pool orders its queued task sources by:
// the source's priority, how many workers already run it, and the time its
// next task became (or becomes) ready. A plain value; the pool decides how
// the three compare.
#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_

#include <cstdint>

#include "base/time/tick_time.h"

namespace base {

struct TaskSourceSortKey {
  friend constexpr bool operator==(const TaskSourceSortKey&,
                                   const TaskSourceSortKey&) = default;

  uint8_t priority = 0;
  uint8_t worker_count = 0;
  TickTime ready_time;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_
