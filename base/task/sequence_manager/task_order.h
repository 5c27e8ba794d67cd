// TaskOrder: the key by which work queues and their heaps are ordered.
//
// Comparison is lexicographic on (enqueue_order, delayed_run_time,
// sequence_num): the enqueue order unsigned, the run time signed, the
// sequence number as a signed 32-bit value compared directly. The sequence
// number is not treated as wrapping: after 2^31 posts on one manager a
// sequence number that wrapped to a negative value orders before the ones
// issued just before it. Only tasks whose first two keys are equal (delayed
// tasks moved together with the same latest run time) ever reach it.
//
// Plain values, copied freely.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_H_

#include <compare>
#include <cstdint>

#include "base/task/sequence_manager/enqueue_order.h"
#include "base/time/tick_time.h"

namespace base::sequence_manager {

class TaskOrder {
 public:
  constexpr TaskOrder(EnqueueOrder enqueue_order, TickTime delayed_run_time,
                      int32_t sequence_num)
      : enqueue_order_(enqueue_order),
        delayed_run_time_(delayed_run_time),
        sequence_num_(sequence_num) {}

  static constexpr TaskOrder CreateForTesting(EnqueueOrder enqueue_order,
                                              TickTime delayed_run_time = TickTime(),
                                              int32_t sequence_num = 0) {
    return TaskOrder(enqueue_order, delayed_run_time, sequence_num);
  }

  constexpr EnqueueOrder enqueue_order() const { return enqueue_order_; }
  constexpr TickTime delayed_run_time() const { return delayed_run_time_; }
  constexpr int32_t sequence_num() const { return sequence_num_; }

  friend constexpr auto operator<=>(const TaskOrder&, const TaskOrder&) = default;

 private:
  EnqueueOrder enqueue_order_;
  TickTime delayed_run_time_;
  int32_t sequence_num_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_H_
