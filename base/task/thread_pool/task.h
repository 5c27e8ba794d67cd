// ThreadPoolTask: one task of a thread pool's task source, a PendingTask
// whose run time is derived from the time it was queued and its delay.
//
//   ThreadPoolTask task(FROM_HERE, BindOnce(&Work), TickTime::Now(),
//                       TimeSpan::FromMilliseconds(5), GetDefaultLeeway(), 0);
//
// A zero delay makes an immediate task (delayed_run_time 0, whatever the
// queue time); any other delay gives delayed_run_time = queue_time + delay
// with the saturating time arithmetic (an infinite delay gives that
// infinity; an infinite queue time with the opposite infinite delay stops
// the process). The delay policy is always kFlexibleNoSooner: the task may
// run up to the leeway after its run time, never before it.
//
// Move-only, like PendingTask; owned by one queue or stack at a time.
#ifndef BASE_TASK_THREAD_POOL_TASK_H_
#define BASE_TASK_THREAD_POOL_TASK_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/pending_task.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

struct ThreadPoolTask : public PendingTask {
  ThreadPoolTask();
  ThreadPoolTask(const SourceLocation& from_here, OnceClosure closure, TickTime queue_time,
                 TimeSpan delay, TimeSpan leeway, int32_t sequence_num);
  ThreadPoolTask(ThreadPoolTask&& other) noexcept;
  ThreadPoolTask& operator=(ThreadPoolTask&& other) noexcept;
  ~ThreadPoolTask();

  bool is_delayed() const { return !delayed_run_time.is_null(); }
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_H_
