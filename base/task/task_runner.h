// TaskRunner: the handle through which any thread hands work to a
// sequence.
//
//   runner->PostTask(FROM_HERE, BindOnce(&Channel::Flush, channel));
//   runner->PostDelayedTask(FROM_HERE, std::move(task), TimeSpan::FromSeconds(1));
//
// A posting operation takes the closure by move. True means the task was
// accepted; false means it was refused (the sequence is gone), and the
// runner has then destroyed the closure with everything bound into it. A
// refused post is reported only by that result.
//
// Runners are reference counted across threads: the count is an atomic
// 32-bit value starting at 0, adding to a count at the 32-bit maximum stops
// the process, and the release that brings it to 0 destroys the runner
// through its own DestroySelf (never by running the destructor directly).
// Posting and reference counting may happen on any thread.
//
// SequencedTaskRunner (sequenced_task_runner.h) and SingleThreadTaskRunner
// (single_thread_task_runner.h) add the operations of runners whose tasks
// run one at a time in order, and on one thread.
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/time/time_span.h"

namespace base {

class TaskRunner;

// Hands the last reference's destruction to the runner's DestroySelf; a
// null runner does nothing.
void DestroyTaskRunner(const TaskRunner* task_runner);

struct TaskRunnerTraits {
  static void Destruct(const TaskRunner* task_runner) { DestroyTaskRunner(task_runner); }
};

class TaskRunner : public RefCountedThreadSafe<TaskRunner, TaskRunnerTraits> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Posts `task` to run after `delay` (0 or less: as soon as possible).
  virtual bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                               TimeSpan delay) = 0;

  // PostDelayedTask with no delay.
  bool PostTask(const SourceLocation& from_here, OnceClosure task);

 protected:
  friend void DestroyTaskRunner(const TaskRunner* task_runner);

  TaskRunner() = default;
  virtual ~TaskRunner() = default;

  // Deletes the runner; called when its last reference goes.
  virtual void DestroySelf();
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
