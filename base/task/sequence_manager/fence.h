// Fence: a task order that blocks the tasks of a work queue at or after it.
//
// The blocking fence {1, 0, 0} orders before every real task and so blocks
// them all; a fence made from an enqueue order e is {e, 0, 0}. A plain
// value.
#ifndef BASE_TASK_SEQUENCE_MANAGER_FENCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_FENCE_H_

#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/task_order.h"
#include "base/time/tick_time.h"

namespace base::sequence_manager {

class Fence {
 public:
  // {1, 0, 0}: blocks every real task.
  static constexpr Fence BlockingFence() {
    return Fence(TaskOrder(EnqueueOrder::blocking_fence(), TickTime(), 0));
  }
  // {e, 0, 0}.
  static constexpr Fence CreateWithEnqueueOrder(EnqueueOrder enqueue_order) {
    return Fence(TaskOrder(enqueue_order, TickTime(), 0));
  }
  explicit constexpr Fence(const TaskOrder& task_order) : task_order_(task_order) {}

  constexpr const TaskOrder& task_order() const { return task_order_; }

  // Whether a task of `order` is held back by the fence.
  constexpr bool Blocks(const TaskOrder& order) const { return order >= task_order_; }

  friend constexpr bool operator==(const Fence&, const Fence&) = default;

 private:
  TaskOrder task_order_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_FENCE_H_
