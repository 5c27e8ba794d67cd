// TaskQueueHooks: the operations of a task queue that its own parts call
// back: its two work queues, the selector that serves them, the wake-up
// queue it publishes to, and the handles of its cancelable delayed tasks.
//
// TaskQueueImpl implements them; the parts hold the queue through this
// interface, so that each part can be exercised on its own against a small
// stand-in queue. Code that needs the whole queue back from a part (the
// sequence manager, given the work queue the selector chose) converts the
// pointer to the TaskQueueImpl it knows it is.
//
// Threading: every operation runs on the queue's bound thread, except
// associated_thread() and task_runner(), which return values that never
// change after construction and may be read from any thread while the queue
// exists.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HOOKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HOOKS_H_

#include "base/memory/ref_ptr.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/time/tick_time.h"
#include "base/values.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class AssociatedThreadId;
class TaskDeque;
class WorkQueue;
struct Task;

class TaskQueueHooks {
 public:
  virtual ~TaskQueueHooks() = default;

  // The record of the thread and sequence the queue is bound to.
  virtual const RefPtr<AssociatedThreadId>& associated_thread() const = 0;
  // The queue's default runner.
  virtual RefPtr<SingleThreadTaskRunner> task_runner() const = 0;

  // For the work queues. Hands the immediate incoming tasks over into
  // `queue`, which is empty (the two whole deques are exchanged).
  virtual void TakeImmediateIncomingQueueTasks(TaskDeque* queue) = 0;
  // Reports the queue's size to tracing.
  virtual void TraceQueueSize() = 0;
  // A snapshot of one of the queue's tasks.
  virtual ValueDict TaskAsValue(const Task& task, TickTime now) const = 0;

  // For the selector.
  virtual bool IsQueueEnabled() const = 0;
  virtual WorkQueue* immediate_work_queue() const = 0;
  virtual WorkQueue* delayed_work_queue() const = 0;

  // For the wake-up queue. Moves the due delayed tasks into the delayed work
  // queue with `enqueue_order` and republishes the queue's wake-up.
  virtual void OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) = 0;
  // Recomputes and republishes the queue's wake-up.
  virtual void UpdateWakeUp(LazyNow* lazy_now) = 0;
  // Drops cancelled tasks from the top of the delayed incoming queue;
  // whether any was dropped.
  virtual bool RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) = 0;
  // The queue's position in its wake-up queue's heap, kept by that heap;
  // invalid when the queue has no entry.
  virtual HeapHandle wake_up_queue_position() const = 0;
  virtual void set_wake_up_queue_position(HeapHandle position) = 0;

  // For the delayed-task handles: removes and destroys the delayed task at
  // `position` of the delayed incoming queue.
  virtual void RemoveCancelableTask(HeapHandle position) = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HOOKS_H_
