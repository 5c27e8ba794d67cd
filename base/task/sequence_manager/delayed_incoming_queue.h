// DelayedIncomingQueue: the delayed tasks of a task queue that are not yet
// due, in a min-heap whose top is the task that must run first.
//
//   queue.push(std::move(task));
//   while (!queue.empty() && queue.top().earliest_delayed_run_time() <= now) {
//     Task due = queue.take_top();
//     ...
//   }
//
// Order: a task comes first when its latest run time is earlier, or, at
// equal latest run times, when its sequence number is smaller; a task never
// moves ahead of an equal one. Every placement of a task at a position of
// the array tells the task (Task::SetHeapHandle), which tells the delegate
// of its cancelable handle, so a handle can remove its task directly; a
// task that leaves the heap is told ClearHeapHandle.
//
// The queue counts its high-resolution tasks; every removal here keeps the
// count. A task without a closure, or a position outside the array, stops
// the process.
//
// Bound thread only, like the handles' cancellations that edit it.
#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/task.h"

namespace base::sequence_manager {

class DelayedIncomingQueue {
 public:
  DelayedIncomingQueue();
  DelayedIncomingQueue(const DelayedIncomingQueue&) = delete;
  DelayedIncomingQueue& operator=(const DelayedIncomingQueue&) = delete;
  // Clears the positions of this queue's own tasks and destroys them, then
  // takes `other`'s tasks and count; `other` is left empty.
  DelayedIncomingQueue& operator=(DelayedIncomingQueue&& other) noexcept;
  // Clears every position, then destroys the tasks from the last to the
  // first.
  ~DelayedIncomingQueue();

  void push(Task task);
  // The task that must run first. The queue must not be empty.
  const Task& top() const;
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  // Removes and returns the top task.
  Task take_top();
  // Removes and returns the task at `position`.
  Task remove(HeapHandle position);

  // Removes every task whose closure reports itself cancelled; the survivors
  // keep their order when none is removed. The removed tasks are destroyed
  // last, once the heap is consistent again.
  void SweepCancelledTasks();

  bool has_pending_high_resolution_tasks() const { return pending_high_res_tasks_ != 0; }

  // The tasks in array order (snapshots list them so).
  std::vector<Task>::const_iterator begin() const { return heap_.begin(); }
  std::vector<Task>::const_iterator end() const { return heap_.end(); }
  const Task& at_for_testing(size_t index) const { return heap_[index]; }
  int32_t pending_high_res_tasks_for_testing() const { return pending_high_res_tasks_; }

 private:
  // Whether `a` comes before `b`.
  static bool Before(const Task& a, const Task& b);
  // Stores `task` at `index` and tells it.
  void Place(size_t index, Task&& task);
  // Moves `task` up from the hole at `index` and stores it.
  void SiftUp(size_t index, Task&& task);
  void ClearAllHeapHandles();

  std::vector<Task> heap_;
  int32_t pending_high_res_tasks_ = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
