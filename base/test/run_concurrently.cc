/*
 * Holds new threads at a shared event, releases them together and joins them, which keeps the
 * captured references valid.
 */
#include "base/test/run_concurrently.h"

#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"

namespace base::test {

void RunConcurrently(int thread_count, const std::function<void(int index)>& body) {
  // Manual reset lets one Signal release every waiter, including threads that reach Wait later.
  WaitableEvent start(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int index = 0; index < thread_count; ++index) {
    threads.emplace_back([&start, &body, index] {
      start.Wait();
      body(index);
    });
  }
  start.Signal();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace base::test
