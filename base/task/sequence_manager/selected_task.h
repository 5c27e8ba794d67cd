// SelectedTask: what the sequence manager hands to the thread controller
// for running.
//
// `task` refers to the task inside the manager's executing-task record and
// stays valid until the matching DidRunTask. The trace logger, copied from
// the task's queue, may add arguments to the run event; the priority and
// queue name are copied at selection because the queue may be gone by the
// time the task ends. Copying adds a reference to the logger callback.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SELECTED_TASK_H_
#define BASE_TASK_SEQUENCE_MANAGER_SELECTED_TASK_H_

#include <cstdint>
#include <utility>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/task.h"

namespace base::trace_event {
class EventContext;
}  // namespace base::trace_event

namespace base::sequence_manager {

// Adds a task queue's own arguments to the event of a task it runs.
using TaskExecutionTraceLogger =
    RepeatingCallback<void(trace_event::EventContext* context, const Task& task)>;

// A task queue's priority (0 is the highest).
using TaskQueuePriority = uint8_t;

struct SelectedTask {
  SelectedTask(Task& task, TaskExecutionTraceLogger task_execution_trace_logger,
               TaskQueuePriority priority, int32_t task_queue_name)
      : task(task),
        task_execution_trace_logger(std::move(task_execution_trace_logger)),
        priority(priority),
        task_queue_name(task_queue_name) {}
  SelectedTask(const SelectedTask&) = default;
  SelectedTask& operator=(const SelectedTask&) = delete;
  ~SelectedTask() = default;

  Task& task;
  TaskExecutionTraceLogger task_execution_trace_logger;
  TaskQueuePriority priority;
  int32_t task_queue_name;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SELECTED_TASK_H_
