// TaskQueueSelector: decides which work queue gives the sequence manager its
// next task.
//
//   TaskQueueSelector selector(associated_thread, priority_count);
//   selector.AddQueue(task_queue, priority);
//   if (WorkQueue* queue = selector.SelectWorkQueueToService()) {
//     Task task = queue->TakeTaskFromWorkQueue();
//   }
//
// The most important priority (the smallest number) with runnable work
// wins. Within it the oldest task wins, comparing the front task order of
// the oldest immediate work queue with that of the oldest delayed one (the
// immediate one only when strictly older). Delayed tasks moved to their
// work queues together share one enqueue order, so an immediate task posted
// before the move beats them and one posted after loses. To keep a stream
// of delayed tasks from holding immediate ones back for ever, after 3
// delayed tasks in a row were chosen while an immediate task of that
// priority waited, the immediate one is chosen.
//
// The selector owns the two work queue sets ("delayed" and "immediate")
// and observes them: a bit mask holds the priorities whose heaps are not
// all empty, and the observer (the sequence manager) is told when work
// arrives while none was pending. At most 64 priorities can be
// represented; a larger count stops the process.
//
// Bound thread only; nothing here is atomic or locked.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/values.h"

namespace base::sequence_manager {

class AssociatedThreadId;
class TaskQueueHooks;
class WorkQueue;

enum class SelectTaskOption : int32_t {
  kDefault = 0,
  // Only immediate work is wanted.
  kSkipDelayedTask = 1,
};

class TaskQueueSelector : public WorkQueueSets::Observer {
 public:
  // The most delayed tasks chosen in a row while an immediate task of the
  // same priority waits.
  static constexpr int32_t kMaxDelayedStarvationTasks = 3;
  static constexpr size_t kMaxPriorityCount = 64;

  class Observer {
   public:
    virtual ~Observer() = default;
    // A disabled queue became enabled.
    virtual void OnTaskQueueEnabled(TaskQueueHooks* queue) = 0;
    // Work arrived while no priority had any.
    virtual void OnWorkAvailable() = 0;
  };

  TaskQueueSelector(RefPtr<AssociatedThreadId> associated_thread, size_t priority_count);
  TaskQueueSelector(const TaskQueueSelector&) = delete;
  TaskQueueSelector& operator=(const TaskQueueSelector&) = delete;
  ~TaskQueueSelector() override;

  // Registers both work queues of `queue` at `priority`.
  void AddQueue(TaskQueueHooks* queue, TaskQueuePriority priority);
  // Removes both work queues of an enabled queue; nothing for a disabled
  // one.
  void RemoveQueue(TaskQueueHooks* queue);
  // Moves an enabled queue's work queues to `priority`; for a disabled
  // queue only records the priority in them.
  void SetQueuePriority(TaskQueueHooks* queue, TaskQueuePriority priority);

  // The work queue to take the next task from, or null when there is none.
  WorkQueue* SelectWorkQueueToService(SelectTaskOption option = SelectTaskOption::kDefault);
  // The most important priority with work of the wanted kind.
  std::optional<TaskQueuePriority> GetHighestPendingPriority(
      SelectTaskOption option = SelectTaskOption::kDefault) const;

  // WorkQueueSets::Observer:
  void WorkQueueSetBecameEmpty(size_t set_index) override;
  void WorkQueueSetBecameNonEmpty(size_t set_index) override;

  // Null detaches.
  void SetTaskQueueSelectorObserver(Observer* observer);

  // {"immediate_starvation_count": n}.
  ValueDict AsValue() const;

  const WorkQueueSets& delayed_work_queue_sets() const { return delayed_work_queue_sets_; }
  const WorkQueueSets& immediate_work_queue_sets() const { return immediate_work_queue_sets_; }
  int32_t immediate_starvation_count_for_testing() const { return immediate_starvation_count_; }
  uint64_t active_priorities_for_testing() const { return active_priorities_; }

 private:
  WorkQueue* ChooseWithPriority(size_t priority) const;
  WorkQueue* ChooseImmediateOrDelayed(size_t priority) const;
  // The first priority from `from` on whose bit is set and whose immediate
  // heap is not empty.
  std::optional<size_t> FirstPriorityWithImmediateWork(size_t from) const;
  int32_t& SetCount(size_t set_index);

  RefPtr<AssociatedThreadId> associated_thread_;
  std::vector<int32_t> non_empty_set_counts_;
  uint64_t active_priorities_ = 0;
  WorkQueueSets delayed_work_queue_sets_;
  WorkQueueSets immediate_work_queue_sets_;
  int32_t immediate_starvation_count_ = 0;
  GuardedPtr<Observer> observer_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
