// GetThreadPoolInstance: the process-wide thread pool, when there is one.
//
// No operation of this library creates a pool, so the answer is always
// null; callers treat null as the absence of a pool and post nothing. Any
// thread may ask.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_

namespace base {

class ThreadPoolInstance;

ThreadPoolInstance* GetThreadPoolInstance();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
