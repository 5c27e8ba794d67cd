// PostedTask: the request that a task runner builds for its task queue.
//
// The delay is held in one of two forms: a TimeSpan relative to the post
// (the delay form, always with the default delay policy) or an absolute
// TickTime run time with its own policy. Either value being 0 makes the
// post immediate. Move-only; built by the posting thread and consumed by
// the queue.
#ifndef BASE_TASK_SEQUENCE_MANAGER_POSTED_TASK_H_
#define BASE_TASK_SEQUENCE_MANAGER_POSTED_TASK_H_

#include <cstdint>
#include <variant>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/delay_policy.h"
#include "base/task/task_runner.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

class DelayedTaskHandleDelegate;

// A poster's opaque type number, kept for observers and traces.
using TaskType = uint8_t;

struct PostedTask {
  // The delay form: delay_policy is kFlexibleNoSooner.
  PostedTask(RefPtr<TaskRunner> task_runner, OnceClosure callback, const SourceLocation& location,
             TimeSpan delay = TimeSpan(), bool nestable = true,
             TaskType task_type = 0,
             WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate = nullptr);
  // The run-time form.
  PostedTask(RefPtr<TaskRunner> task_runner, OnceClosure callback, const SourceLocation& location,
             TickTime delayed_run_time, DelayPolicy delay_policy,
             bool nestable = true, TaskType task_type = 0,
             WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate = nullptr);
  PostedTask(PostedTask&& other) noexcept;
  PostedTask& operator=(PostedTask&& other) noexcept;
  PostedTask(const PostedTask&) = delete;
  PostedTask& operator=(const PostedTask&) = delete;
  ~PostedTask();

  // Whether the post carries a delay or run time other than 0.
  bool is_delayed() const;
  // The absolute run time of the run-time form (0 for the delay form).
  TickTime delayed_run_time() const;

  OnceClosure callback;
  SourceLocation location;
  // True: may run inside a nested run loop.
  bool nestable = true;
  TaskType task_type = 0;
  // Index 0: a delay; index 1: an absolute run time.
  std::variant<TimeSpan, TickTime> delay_or_delayed_run_time;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  RefPtr<TaskRunner> task_runner;
  WeakPointer<DelayedTaskHandleDelegate> delayed_task_handle_delegate;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_POSTED_TASK_H_
