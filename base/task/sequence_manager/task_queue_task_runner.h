// TaskQueueTaskRunner: the task runner of a task queue (TaskQueueImpl),
// through which any thread posts to the queue.
//
//   RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
//   if (!runner->PostTask(FROM_HERE, std::move(task))) ... the queue is gone ...
//
// A runner holds the queue's GuardedTaskPoster and its thread record, never
// the queue itself, so it may outlive the queue: once the queue is
// unregistered every post through it is refused (false, or an empty
// handle), and the closure is destroyed on the posting thread. Every task
// it posts carries the runner's task type.
//
// RunOrPostTask runs the task at once on the calling thread when the
// sequence manager grants a synchronous run (its thread is idle) and the
// queue is enabled; otherwise it posts it. RunsTasksInCurrentSequence is
// true on the bound thread and inside such a synchronous run.
//
// Every operation may be called from any thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_policy.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

class AssociatedThreadId;
class GuardedTaskPoster;

class TaskQueueTaskRunner final : public SingleThreadTaskRunner {
 public:
  TaskQueueTaskRunner(RefPtr<GuardedTaskPoster> task_poster,
                      RefPtr<AssociatedThreadId> associated_thread, TaskType task_type);

  // SingleThreadTaskRunner:
  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                       TimeSpan delay) override;
  bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                  TimeSpan delay) override;
  DelayedTaskHandle PostCancelableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                              TimeSpan delay) override;
  DelayedTaskHandle PostCancelableDelayedTaskAt(const SourceLocation& from_here,
                                                OnceClosure task, TickTime delayed_run_time,
                                                DelayPolicy delay_policy) override;
  bool PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                         TickTime delayed_run_time, DelayPolicy delay_policy) override;
  bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) override;
  bool RunsTasksInCurrentSequence() const override;
  bool DeleteOrReleaseSoon(const SourceLocation& from_here, void (*deleter)(const void*),
                           const void* object) override;
  bool BelongsToCurrentThread() const override;

  TaskType task_type() const { return task_type_; }

 private:
  ~TaskQueueTaskRunner() override;

  const RefPtr<GuardedTaskPoster> task_poster_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  const TaskType task_type_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
