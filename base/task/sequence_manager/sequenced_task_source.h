// SequencedTaskSource: what a thread controller asks of the scheduler whose
// tasks it runs. The sequence manager implements it; the controller holds
// it through this interface and never owns it.
//
//   ... one step of the controller's loop, on the bound thread:
//   source->OnBeginWork();
//   if (std::optional<SelectedTask> task = source->SelectNextTask(now, option)) {
//     ... run task->task ...
//     source->DidRunTask(after);
//   }
//   std::optional<WakeUp> next = source->GetPendingWakeUp(now, option);
//   ... nothing due:  if (source->OnIdle()) ... more work right away ...
//
// SelectNextTask and DidRunTask come strictly in pairs; a nested run loop
// started by the task pushes further pairs inside a pair. The SelectedTask
// refers to the task inside the source, valid until the matching DidRunTask.
// GetPendingWakeUp answers the next moment work is due: none when there is
// no work, a WakeUp with time 0 when work is due now, else the delayed
// wake-up. With SelectTaskOption::kSkipDelayedTask the source ignores
// delayed work in both calls.
//
// Threading: every operation runs on the controller's bound thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_

#include <optional>

#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/wake_up.h"

namespace base::trace_event {
class EventContext;
}  // namespace base::trace_event

namespace base::sequence_manager {

class SequencedTaskSource {
 public:
  virtual ~SequencedTaskSource() = default;

  // Whether a task may be run synchronously on a posting thread (true while
  // the controller's outermost run loop runs).
  virtual void SetRunTaskSynchronouslyAllowed(bool allowed) = 0;

  // The next task to run, or none.
  virtual std::optional<SelectedTask> SelectNextTask(LazyNow& lazy_now,
                                                     SelectTaskOption option) = 0;

  // The task last selected has run.
  virtual void DidRunTask(LazyNow& lazy_now) = 0;

  // When work is next due (see the header comment).
  virtual std::optional<WakeUp> GetPendingWakeUp(LazyNow& lazy_now,
                                                 SelectTaskOption option) = 0;

  // Whether the next delayed wake-up asks for a precise timer.
  virtual bool HasPendingHighResolutionTasks() = 0;

  // A work item (a task or native work) is about to start.
  virtual void OnBeginWork() = 0;

  // The thread has nothing due. True when the source has more work to do
  // right away, so the controller must not sleep.
  virtual bool OnIdle() = 0;

  // Adds the source's own arguments to the run event of `selected_task`.
  virtual void MaybeEmitTaskDetails(trace_event::EventContext& context,
                                    const SelectedTask& selected_task) = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
