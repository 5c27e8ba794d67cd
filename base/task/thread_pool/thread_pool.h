// ThreadPool: posting one task through a thread pool, on a sequence of its
// own.
//
//   ThreadPool::PostDelayedTaskWithTraits(GetThreadPoolInstance(), FROM_HERE,
//                                         traits, BindOnce(&Check), delay);
//
// PostDelayedTaskWithTraits makes a new ThreadPoolSequence with `traits`,
// no runner and execution mode 0, and a ThreadPoolTask queued now (the
// process clock) with `delay`, the pump's default leeway and sequence
// number 0, and hands both to the pool's task-runner delegate; the result
// is the delegate's. With no pool (null) nothing is posted: the answer is
// false and the closure is destroyed.
//
// The IO-jank monitor's delayed window checks reach the process's pool
// through UseThreadPoolForJankWindowChecks, which installs a poster that
// posts them with kJankWindowCheckTaskTraits. Any thread may post.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time_span.h"

namespace base {

class ThreadPool {
 public:
  ThreadPool() = delete;

  static bool PostDelayedTaskWithTraits(ThreadPoolInstance* pool,
                                        const SourceLocation& from_here,
                                        const TaskTraits& traits, OnceClosure closure,
                                        TimeSpan delay);
};

namespace internal {

// Posts one jank window check to `pool` (see above).
bool PostJankWindowCheck(ThreadPoolInstance* pool, const SourceLocation& from_here,
                         OnceClosure task, TimeSpan delay);

// Makes the IO-jank monitor post its window checks to the process's pool.
void UseThreadPoolForJankWindowChecks();

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_H_
