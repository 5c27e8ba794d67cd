/*
 * Builds the request a task runner hands to its queue and answers the two questions asked about
 * its timing. Which constructor ran decides the variant's alternative, and both queries branch on
 * that.
 */
#include "base/task/sequence_manager/posted_task.h"

#include <utility>

namespace base::sequence_manager {

// Storing a TimeSpan selects the delay alternative. The policy is not a parameter in this form.
PostedTask::PostedTask(RefPtr<TaskRunner> task_runner, OnceClosure callback,
                       const SourceLocation& location, TimeSpan delay, bool nestable,
                       TaskType task_type,
                       WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate)
    : callback(std::move(callback)),
      location(location),
      nestable(nestable),
      task_type(task_type),
      delay_or_delayed_run_time(delay),
      delay_policy(DelayPolicy::kFlexibleNoSooner),
      task_runner(std::move(task_runner)),
      delayed_task_handle_delegate(std::move(delayed_task_handle_delegate)) {}

// Storing a TickTime selects the absolute alternative, so delayed_run_time() can return it
// unchanged.
PostedTask::PostedTask(RefPtr<TaskRunner> task_runner, OnceClosure callback,
                       const SourceLocation& location, TickTime delayed_run_time,
                       DelayPolicy delay_policy, bool nestable, TaskType task_type,
                       WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate)
    : callback(std::move(callback)),
      location(location),
      nestable(nestable),
      task_type(task_type),
      delay_or_delayed_run_time(delayed_run_time),
      delay_policy(delay_policy),
      task_runner(std::move(task_runner)),
      delayed_task_handle_delegate(std::move(delayed_task_handle_delegate)) {}

PostedTask::PostedTask(PostedTask&& other) noexcept = default;
PostedTask& PostedTask::operator=(PostedTask&& other) noexcept = default;
PostedTask::~PostedTask() = default;

bool PostedTask::is_delayed() const {
  if (const TimeSpan* delay = std::get_if<TimeSpan>(&delay_or_delayed_run_time)) {
    // Only an exact zero is immediate; a negative delay still counts as delayed.
    return !delay->is_zero();
  }
  return !std::get<TickTime>(delay_or_delayed_run_time).is_null();
}

TickTime PostedTask::delayed_run_time() const {
  if (const TickTime* run_time = std::get_if<TickTime>(&delay_or_delayed_run_time)) {
    return *run_time;
  }
  // A relative delay has no absolute time until someone adds the time of the post, so the null
  // time is returned.
  return TickTime();
}

}  // namespace base::sequence_manager
