// Task: the sequence manager's task, a PendingTask with what the queues,
// the selector and the observers need: nestability, resolution, the
// poster's type number, the runner it came through, its enqueue order and
// the delegate of a cancelable post.
//
//   Task task(std::move(posted), sequence_order, enqueue_order, queue_time);
//   if (!task.IsCanceled() && task.WillRunTask()) ... run it ...
//
// Immediate tasks get their enqueue order at post time; delayed tasks keep
// 0 until they are moved into a delayed work queue. The task order of an
// immediate task has run time 0, that of a delayed task its latest run time
// (delay_policy.h).
//
// The delegate is reached only while the task's weak pointer to it is
// valid: a dropped or cancelled handle makes the task count as cancelled
// even though its closure is intact, and leaves the heap-position calls
// without effect.
//
// Move-only and owned by one queue or stack at a time, like PendingTask.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_H_

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/sequence_manager/task_order.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/task_runner.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

class DelayedTaskHandleDelegate;

struct Task : public PendingTask {
  // Consumes `posted_task`. The run time is the posted one for the run-time
  // form and 0 for the delay form (the queue turns a delay into a run time
  // before it builds the task); sequence_num is the low 32 bits of
  // `sequence_order`.
  Task(PostedTask&& posted_task, EnqueueOrder sequence_order,
       EnqueueOrder enqueue_order = EnqueueOrder(), TickTime queue_time = TickTime(),
       WakeUpResolution resolution = WakeUpResolution::kLow, TimeSpan leeway = TimeSpan());
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  // {enqueue_order, latest run time (0 for an immediate task),
  // sequence_num}.
  TaskOrder task_order() const;

  // Whether the task must not run: its closure reports itself cancelled, or
  // its cancelable handle is gone. The closure must be present.
  bool IsCanceled() const;

  // False when the cancelable handle is gone; otherwise tells a live
  // delegate that the task is about to run (which ends the handle's
  // validity) and answers true.
  bool WillRunTask();

  // Forwarded to a live delegate; without one, set and clear do nothing and
  // get answers the invalid handle.
  void SetHeapHandle(HeapHandle heap_handle);
  void ClearHeapHandle();
  HeapHandle GetHeapHandle() const;

  // True: may run inside a nested run loop.
  bool nestable = true;
  bool is_high_res = false;
  TaskType task_type = 0;
  RefPtr<TaskRunner> task_runner;
  EnqueueOrder enqueue_order;
  WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_H_
