/*
 * Turns each post into a PostedTask that carries the closure, its timing, whether it may nest, the
 * task type and a reference to this runner, and hands it to the task poster, whose answer goes
 * back to the caller unchanged. Questions about threads are answered from the associated thread
 * record instead. The runner's own members are const, so its methods share no changing state and
 * need no order of calls.
 */
#include "base/task/sequence_manager/task_queue_task_runner.h"

#include <utility>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/bind.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_token.h"

namespace base::sequence_manager {

namespace {

// The object stays wrapped while the task waits, and the raw pointer is taken out just for the
// deleter's call.
void RunDeleter(void (*deleter)(const void*), GuardedPtr<const void> object) {
  deleter(object.get());
}

}  // namespace

TaskQueueTaskRunner::TaskQueueTaskRunner(RefPtr<GuardedTaskPoster> task_poster,
                                         RefPtr<AssociatedThreadId> associated_thread,
                                         TaskType task_type)
    : task_poster_(std::move(task_poster)),
      associated_thread_(std::move(associated_thread)),
      task_type_(task_type) {}

TaskQueueTaskRunner::~TaskQueueTaskRunner() = default;

bool TaskQueueTaskRunner::PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                          TimeSpan delay) {
  // The RefPtr to this runner travels with the task, so the caller may drop its own reference once
  // the post returns.
  return task_poster_->PostTask(PostedTask(RefPtr<TaskRunner>(this), std::move(task), from_here,
                                           delay, /*nestable=*/true, task_type_));
}

bool TaskQueueTaskRunner::PostNonNestableDelayedTask(const SourceLocation& from_here,
                                                     OnceClosure task, TimeSpan delay) {
  return task_poster_->PostTask(PostedTask(RefPtr<TaskRunner>(this), std::move(task), from_here,
                                           delay, /*nestable=*/false, task_type_));
}

DelayedTaskHandle TaskQueueTaskRunner::PostCancelableDelayedTask(const SourceLocation& from_here,
                                                                 OnceClosure task,
                                                                 TimeSpan delay) {
  return task_poster_->PostCancelableTask(PostedTask(
      RefPtr<TaskRunner>(this), std::move(task), from_here, delay, /*nestable=*/true, task_type_));
}

DelayedTaskHandle TaskQueueTaskRunner::PostCancelableDelayedTaskAt(const SourceLocation& from_here,
                                                                   OnceClosure task,
                                                                   TickTime delayed_run_time,
                                                                   DelayPolicy delay_policy) {
  // The run time is absolute, so it is passed on together with the delay policy instead of being
  // turned into a delay.
  return task_poster_->PostCancelableTask(PostedTask(RefPtr<TaskRunner>(this), std::move(task),
                                                     from_here, delayed_run_time, delay_policy,
                                                     /*nestable=*/true, task_type_));
}

bool TaskQueueTaskRunner::PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                                            TickTime delayed_run_time, DelayPolicy delay_policy) {
  return task_poster_->PostTask(PostedTask(RefPtr<TaskRunner>(this), std::move(task), from_here,
                                           delayed_run_time, delay_policy, /*nestable=*/true,
                                           task_type_));
}

bool TaskQueueTaskRunner::RunOrPostTask(const SourceLocation& from_here, OnceClosure task) {
  // True means that the task was run or posted; the result does not tell the caller which.
  return task_poster_->RunOrPostTask(PostedTask(RefPtr<TaskRunner>(this), std::move(task),
                                                from_here, TimeSpan(), /*nestable=*/true,
                                                task_type_));
}

bool TaskQueueTaskRunner::RunsTasksInCurrentSequence() const {
  if (associated_thread_->IsBoundToCurrentThread()) return true;
  // The token is asked for only once the sequence is bound. Before that, no thread counts as
  // running it.
  if (!associated_thread_->IsBound()) return false;
  // A task of this sequence that runs synchronously on the calling thread
  // has made the sequence's token the thread's current one.
  const SequenceToken bound = associated_thread_->GetBoundSequenceToken();
  // An invalid token must not count as a match, or a thread without a current token could appear
  // to be inside the sequence.
  return bound.IsValid() && bound == SequenceToken::GetForCurrentThread();
}

bool TaskQueueTaskRunner::DeleteOrReleaseSoon(const SourceLocation& from_here,
                                              void (*deleter)(const void*), const void* object) {
  // Posting as non-nestable keeps the deletion out of nested run loops, where an outer task may
  // still be using the object. If the result is false, the deleter will not run.
  return PostNonNestableDelayedTask(
      from_here, BindOnce(&RunDeleter, deleter, GuardedPtr<const void>(object)), TimeSpan());
}

// Narrower than RunsTasksInCurrentSequence: this stays false during a synchronous run on another
// thread.
bool TaskQueueTaskRunner::BelongsToCurrentThread() const {
  return associated_thread_->IsBoundToCurrentThread();
}

}  // namespace base::sequence_manager
