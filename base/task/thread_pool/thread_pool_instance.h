// ThreadPoolInstance: what the rest of the system needs of a pool of
// worker threads, and GetThreadPoolInstance, the process-wide pool when
// there is one.
//
//   ThreadPoolInstance* pool = GetThreadPoolInstance();
//   if (pool) pool->task_runner_delegate()->PostTaskWithSequence(
//       std::move(task), std::move(sequence));
//
// A pool's task-runner delegate takes a (task, sequence) pair and answers
// whether it took it; on false the task is destroyed unrun. How the pool
// queues the sequence and runs its tasks is the pool's own business.
//
// No operation of this library creates a pool, so GetThreadPoolInstance
// always answers null; callers treat null as the absence of a pool and post
// nothing. Any thread may ask; a pool's delegate may be called from any
// thread.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_

#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task.h"

namespace base {

class ThreadPoolTaskRunnerDelegate {
 public:
  virtual ~ThreadPoolTaskRunnerDelegate() = default;

  // Hands `task` to the pool to run on `sequence`; false when refused.
  virtual bool PostTaskWithSequence(ThreadPoolTask task,
                                    RefPtr<ThreadPoolSequence> sequence) = 0;
};

class ThreadPoolInstance {
 public:
  virtual ~ThreadPoolInstance() = default;

  virtual ThreadPoolTaskRunnerDelegate* task_runner_delegate() = 0;
};

ThreadPoolInstance* GetThreadPoolInstance();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
