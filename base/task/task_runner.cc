/*
 * Destroys a runner through its virtual DestroySelf, which a subclass may override, and turns
 * PostTask into a PostDelayedTask with zero delay.
 */
#include "base/task/task_runner.h"

#include <utility>

namespace base {

void DestroyTaskRunner(const TaskRunner* task_runner) {
  if (!task_runner) return;
  const_cast<TaskRunner*>(task_runner)->DestroySelf();
}

bool TaskRunner::PostTask(const SourceLocation& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeSpan());
}

void TaskRunner::DestroySelf() { delete this; }

}  // namespace base
