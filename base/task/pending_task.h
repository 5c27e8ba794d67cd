// PendingTask: one posted task as it waits to run, with what the scheduler
// and the crash reports need to know about it.
//
//   PendingTask task(FROM_HERE, BindOnce(&Work), queue_time, run_time,
//                    leeway, DelayPolicy::kFlexibleNoSooner);
//   TickTime latest = task.latest_delayed_run_time();
//
// An immediate task has delayed_run_time 0; a delayed one becomes due at
// delayed_run_time, within the leeway that its policy allows. The backtrace
// is the chain of posts that led to the task (filled by the task
// annotator): the posting location of the task that was running when this
// one was posted, then that task's own first three entries.
//
// Move-only. Moving transfers the closure (the source is left without one)
// and copies every other field. A record is owned by whichever queue holds
// it and is never shared between threads.
#ifndef BASE_TASK_PENDING_TASK_H_
#define BASE_TASK_PENDING_TASK_H_

#include <array>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/delay_policy.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

inline constexpr size_t kTaskBacktraceLength = 4;

struct PendingTask {
  PendingTask();
  // Zeroes the backtrace, both IPC fields, sequence_num and the overflow
  // flag.
  PendingTask(const SourceLocation& posted_from, OnceClosure task,
              TickTime queue_time = TickTime(), TickTime delayed_run_time = TickTime(),
              TimeSpan leeway = TimeSpan(),
              DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner);
  PendingTask(PendingTask&& other) noexcept;
  PendingTask& operator=(PendingTask&& other) noexcept;
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;
  ~PendingTask();

  // delayed_run_time when it is set, else queue_time.
  TickTime GetDesiredExecutionTime() const;
  // delayed_run_time - leeway for kFlexiblePreferEarly, else
  // delayed_run_time.
  TickTime earliest_delayed_run_time() const;
  // delayed_run_time + leeway for kFlexibleNoSooner, else delayed_run_time.
  TickTime latest_delayed_run_time() const;

  // Where the task was posted.
  SourceLocation posted_from;
  // When it was queued; 0 when queue times are not recorded.
  TickTime queue_time;
  // When a delayed task becomes due; 0 for an immediate task.
  TickTime delayed_run_time;
  TimeSpan leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  // Program counters of the posts that led here, most recent first.
  std::array<const void*, kTaskBacktraceLength> task_backtrace = {};
  // The hash and interface name of the IPC message during whose handling
  // the task was posted (0 and null for none).
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  // The low 32 bits of the number drawn from the enqueue-order generator at
  // post time.
  int32_t sequence_num = 0;
  // The chain of posts was longer than the backtrace holds.
  bool task_backtrace_overflow = false;
  OnceClosure task;
};

}  // namespace base

#endif  // BASE_TASK_PENDING_TASK_H_
