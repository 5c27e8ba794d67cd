// WorkQueueSets: the work queues of one kind ("delayed" or "immediate") of
// every task queue of a sequence manager, grouped by priority, with the
// oldest runnable task of each priority at hand.
//
//   WorkQueueSets sets("immediate", &observer, priority_count);
//   sets.AddQueue(&work_queue, priority);
//   if (auto oldest = sets.GetOldestQueueAndTaskOrderInSet(priority)) ...
//
// Each set index (priority) has one WorkQueueHeap holding the registered
// work queues that are non-empty and not blocked by a fence, keyed by the
// task order of their front task. The work queues call the On... operations
// whenever their front task or their blocked state changes. The observer
// (the selector) hears when the heap of a priority becomes empty or
// non-empty; a move between priorities reports the gaining heap first, so
// that there is never a moment with no active priority in between.
//
// A set index outside the priority range stops the process. Bound thread
// only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_

#include <cstddef>
#include <optional>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/task/sequence_manager/task_order.h"
#include "base/task/sequence_manager/work_queue_heap.h"

namespace base::sequence_manager {

class WorkQueue;

class WorkQueueSets {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void WorkQueueSetBecameEmpty(size_t set_index) = 0;
    virtual void WorkQueueSetBecameNonEmpty(size_t set_index) = 0;
  };

  struct OldestQueueAndTaskOrder {
    WorkQueue* queue;
    TaskOrder order;
  };

  // `name` is a static string; `priority_count` heaps are made.
  WorkQueueSets(const char* name, Observer* observer, size_t priority_count);
  WorkQueueSets(const WorkQueueSets&) = delete;
  WorkQueueSets& operator=(const WorkQueueSets&) = delete;
  ~WorkQueueSets();

  // Registers `work_queue` at `set_index` (entering the heap when it has a
  // runnable front task).
  void AddQueue(WorkQueue* work_queue, size_t set_index);
  void RemoveQueue(WorkQueue* work_queue);
  // Moves a registered queue to another set index.
  void ChangeSetIndex(WorkQueue* work_queue, size_t set_index);

  // The notifications of the work queues.
  void OnQueuesFrontTaskChanged(WorkQueue* work_queue);
  void OnTaskPushedToEmptyQueue(WorkQueue* work_queue);
  // `work_queue`, the top of its heap, gave up its front task.
  void OnPopMinQueueInSet(WorkQueue* work_queue);
  void OnQueueBlocked(WorkQueue* work_queue);

  // The top of the heap at `set_index`: the queue and the key it is stored
  // under.
  std::optional<OldestQueueAndTaskOrder> GetOldestQueueAndTaskOrderInSet(size_t set_index) const;
  bool IsSetEmpty(size_t set_index) const;

  const char* GetName() const { return name_; }
  size_t priority_count() const { return heaps_.size(); }
  const WorkQueueHeap& heap_for_testing(size_t set_index) const { return Heap(set_index); }

 private:
  WorkQueueHeap& Heap(size_t set_index);
  const WorkQueueHeap& Heap(size_t set_index) const;
  // Inserts a runnable queue that has no entry yet.
  void InsertIntoHeap(WorkQueue* work_queue, const TaskOrder& key);
  // Erases a queue's entry and reports its heap empty when it was the last.
  void EraseFromHeap(WorkQueue* work_queue);

  const char* name_;
  std::vector<WorkQueueHeap> heaps_;
  GuardedPtr<Observer> observer_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
