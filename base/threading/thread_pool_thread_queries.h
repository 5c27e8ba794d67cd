// Two questions about the calling thread that the blocking-call scopes ask
// of the thread pool: the priority of the pool task it runs, and whether the
// pool's workers may run at background priority in this process.
//
//   if (GetCurrentThreadTaskPriority() == kBestEffortTaskPriority &&
//       IsBackgroundThreadPoolAllowed()) { ... background work ... }
//
// The library creates no thread pool, so no thread runs a pool task: every
// thread's priority stays at its initial 0, the lowest (best-effort).
// Both may be called from any thread.
#ifndef BASE_THREADING_THREAD_POOL_THREAD_QUERIES_H_
#define BASE_THREADING_THREAD_POOL_THREAD_QUERIES_H_

#include <cstdint>

namespace base {

// Task priorities are the first byte of a task's traits; 0 is the lowest,
// work that may wait indefinitely.
inline constexpr uint8_t kBestEffortTaskPriority = 0;

// The calling thread's task priority: the value last given to
// internal::SetCurrentThreadTaskPriority on this thread, 0 on every thread
// that never had one.
uint8_t GetCurrentThreadTaskPriority();

// Computed once per process, at the first call: true when the process
// command line exists and has the switch "enable-background-thread-pool";
// otherwise whether a thread may move from the background thread type to the
// normal one, which this platform always allows. Always true, therefore.
bool IsBackgroundThreadPoolAllowed();

namespace internal {

// For a thread pool's worker around the tasks it runs (and for tests).
void SetCurrentThreadTaskPriority(uint8_t priority);

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_THREAD_POOL_THREAD_QUERIES_H_
