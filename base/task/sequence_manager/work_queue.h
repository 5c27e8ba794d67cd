// WorkQueue: one of the two queues of ready tasks that every task queue
// owns ("immediate" and "delayed"), from which the selector picks the next
// task.
//
//   WorkQueue queue(task_queue, "immediate", WorkQueue::QueueType::kImmediate);
//   sets.AddQueue(&queue, priority);
//   {
//     WorkQueue::TaskPusher pusher = queue.CreateTaskPusher();
//     pusher.Push(std::move(task));  // one set update for the whole batch
//   }
//   Task next = queue.TakeTaskFromWorkQueue();
//
// Tasks are kept in enqueue order in a TaskDeque. An optional fence hides
// the tasks whose task order is at or after it: a fenced queue is blocked
// when its front task is behind the fence, and also when it is empty (every
// later task would be). A queue that belongs to a WorkQueueSets, is not
// empty and is not blocked has an entry in the set's heap at its priority,
// keyed by its front task's order; every operation here that changes the
// front task or the blocked state tells the set, so that the entry follows.
//
// The immediate queue refills itself from its task queue's immediate
// incoming queue when it runs dry (TaskQueueHooks), and gives memory back
// at that moment.
//
// Bound thread only; the hand-over of incoming tasks takes the task
// queue's lock inside the task queue.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/task/sequence_manager/fence.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_order.h"
#include "base/time/tick_time.h"
#include "base/values.h"

namespace base::sequence_manager {

class TaskQueueHooks;
class WorkQueueSets;

class WorkQueue {
 public:
  enum class QueueType : int32_t {
    kImmediate = 0,
    kDelayed = 1,
  };

  // Appends a batch of tasks and tells the set once, when the pusher goes:
  // when the queue was empty, is not any more, belongs to a set and is not
  // blocked. Move-only.
  class TaskPusher {
   public:
    TaskPusher(TaskPusher&& other) noexcept;
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    TaskPusher& operator=(TaskPusher&&) = delete;
    ~TaskPusher();

    // Appends `task`; tasks are pushed in non-decreasing enqueue order.
    void Push(Task task);

   private:
    friend class WorkQueue;
    explicit TaskPusher(WorkQueue* work_queue);

    GuardedPtr<WorkQueue> work_queue_;
    bool was_empty_;
  };

  // `name` is a static string ("immediate" or "delayed").
  WorkQueue(TaskQueueHooks* task_queue, const char* name, QueueType queue_type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  // The front task, or null when empty.
  const Task* GetFrontTask() const;
  // Whether the fence holds the queue back (see the header comment).
  bool BlockedByFence() const;
  // The front task's order; none when empty or blocked.
  std::optional<TaskOrder> GetFrontTaskOrder() const;

  TaskPusher CreateTaskPusher();

  // Puts a deferred non-nestable task back at the front.
  void PushNonNestableTaskToFront(Task task);

  // Refills an empty immediate queue from its task queue's incoming queue.
  // The queue must be empty (the hand-over exchanges whole deques, so tasks
  // already here would be reordered).
  void TakeImmediateIncomingQueueTasks();

  // Takes the front task; the queue must be the top of its set's heap. An
  // immediate queue that becomes empty refills itself first; a queue that
  // becomes empty gives memory back.
  Task TakeTaskFromWorkQueue();

  // Drops the cancelled tasks (and tasks without a closure) at the front;
  // whether any was dropped. They are destroyed last, after the queue and
  // its set are consistent again, because destroying a task may destroy
  // the task queue and this work queue with it. Does nothing for a queue
  // outside any set.
  bool RemoveAllCanceledTasksFromFront();

  // Replaces the fence without telling the set.
  void InsertFenceSilently(Fence fence);
  // Replaces the fence; true when that unblocked a non-empty queue.
  bool InsertFence(Fence fence);
  // Removes the fence; true when that unblocked a non-empty queue.
  bool RemoveFence();
  const std::optional<Fence>& fence() const { return fence_; }

  // Gives memory back (TaskDeque::MaybeShrinkQueue).
  void MaybeShrinkQueue() { tasks_.MaybeShrinkQueue(); }

  // One dictionary per task, front to back.
  ValueList AsValue(TickTime now) const;

  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }
  size_t Capacity() const { return tasks_.capacity(); }
  const char* name() const { return name_; }
  QueueType queue_type() const { return queue_type_; }
  TaskQueueHooks* task_queue() const { return task_queue_; }

  // Kept by WorkQueueSets and its heaps.
  WorkQueueSets* work_queue_sets() const { return work_queue_sets_; }
  size_t work_queue_set_index() const { return work_queue_set_index_; }
  HeapHandle heap_handle() const { return heap_handle_; }
  void AssignToWorkQueueSets(WorkQueueSets* work_queue_sets) { work_queue_sets_ = work_queue_sets; }
  void AssignSetIndex(size_t work_queue_set_index) { work_queue_set_index_ = work_queue_set_index; }
  void set_heap_handle(HeapHandle heap_handle) { heap_handle_ = heap_handle; }

  const TaskDeque& tasks_for_testing() const { return tasks_; }

 private:
  // Refills an immediate queue that has just become empty from the
  // incoming queue, without telling the set, then gives memory back.
  void OnBecameEmpty();

  TaskDeque tasks_;
  GuardedPtr<WorkQueueSets> work_queue_sets_;
  GuardedPtr<TaskQueueHooks> task_queue_;
  size_t work_queue_set_index_ = 0;
  HeapHandle heap_handle_;
  const char* name_;
  std::optional<Fence> fence_;
  QueueType queue_type_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
