/*
 * Posts single closures to a pool, pairing each with a sequence made for it, and leaves acceptance
 * to the pool's delegate. Jank window checks take the same route with fixed traits, through a
 * poster installed in the monitor.
 */
#include "base/task/thread_pool/thread_pool.h"

#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/task/message_pump.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/time/tick_time.h"

namespace base {

namespace {

void PostJankWindowCheckToProcessPool(const SourceLocation& from_here, OnceClosure task,
                                      TimeSpan delay) {
  // The pool is looked up at each post, not when the poster is installed. The poster returns void,
  // so a refused check is dropped silently.
  internal::PostJankWindowCheck(GetThreadPoolInstance(), from_here, std::move(task), delay);
}

}  // namespace

bool ThreadPool::PostDelayedTaskWithTraits(ThreadPoolInstance* pool,
                                           const SourceLocation& from_here,
                                           const TaskTraits& traits, OnceClosure closure,
                                           TimeSpan delay) {
  if (!pool) return false;
  // Posts never share a sequence, so the order of two calls here does not by itself order their
  // tasks.
  RefPtr<ThreadPoolSequence> sequence = MakeRefCounted<ThreadPoolSequence>(traits, nullptr, 0);
  ThreadPoolTask task(from_here, std::move(closure), TickTime::Now(), delay, GetDefaultLeeway(),
                      0);
  return pool->task_runner_delegate()->PostTaskWithSequence(std::move(task),
                                                            std::move(sequence));
}

namespace internal {

bool PostJankWindowCheck(ThreadPoolInstance* pool, const SourceLocation& from_here,
                         OnceClosure task, TimeSpan delay) {
  return ThreadPool::PostDelayedTaskWithTraits(pool, from_here, kJankWindowCheckTaskTraits,
                                               std::move(task), delay);
}

void UseThreadPoolForJankWindowChecks() {
  SetJankWindowCheckPoster(&PostJankWindowCheckToProcessPool);
}

}  // namespace internal

}  // namespace base
