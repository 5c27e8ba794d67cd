/*
 * Builds the record of a posted task and works out when it should run. The earliest and latest
 * times are computed on each call from the due time, leeway and policy, so changing one of those
 * fields changes the answers at once.
 */
#include "base/task/pending_task.h"

#include <utility>

namespace base {

PendingTask::PendingTask() = default;

PendingTask::PendingTask(const SourceLocation& posted_from, OnceClosure task,
                         TickTime queue_time, TickTime delayed_run_time, TimeSpan leeway,
                         DelayPolicy delay_policy)
    : posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(delayed_run_time),
      leeway(leeway),
      delay_policy(delay_policy),
      task(std::move(task)) {}

PendingTask::PendingTask(PendingTask&& other) noexcept = default;
PendingTask& PendingTask::operator=(PendingTask&& other) noexcept = default;
PendingTask::~PendingTask() = default;

TickTime PendingTask::GetDesiredExecutionTime() const {
  // A null due time marks an immediate task, which is wanted from the moment it was queued.
  return delayed_run_time.is_null() ? queue_time : delayed_run_time;
}

TickTime PendingTask::earliest_delayed_run_time() const {
  return EarliestRunTime(delayed_run_time, leeway, delay_policy);
}

TickTime PendingTask::latest_delayed_run_time() const {
  return LatestRunTime(delayed_run_time, leeway, delay_policy);
}

}  // namespace base
