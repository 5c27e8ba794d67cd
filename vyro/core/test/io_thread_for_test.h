// An IO thread for the node-channel and broker tests, and bounded waits on
// it: every wait of these tests ends, and fails the test, after kTestWaitMs.
#ifndef VYRO_CORE_TEST_IO_THREAD_FOR_TEST_H_
#define VYRO_CORE_TEST_IO_THREAD_FOR_TEST_H_

#include <windows.h>

#include <functional>

#include "base/memory/ref_ptr.h"
#include "base/task/io_thread.h"

namespace vyro::core::test {

inline constexpr DWORD kTestWaitMs = 10'000;

class IOThreadForTest {
 public:
  // Starts the thread with an IO pump; fails the test when it cannot.
  IOThreadForTest();
  // Stops it, after the tasks already posted.
  ~IOThreadForTest();
  IOThreadForTest(const IOThreadForTest&) = delete;
  IOThreadForTest& operator=(const IOThreadForTest&) = delete;

  base::RefPtr<base::SingleThreadTaskRunner> runner() const { return thread_.task_runner(); }

  // Runs `work` on the IO thread and returns once it has run; false (and a
  // failure) when it did not run within the wait.
  bool Run(std::function<void()> work);
  // Returns once every task posted so far has run.
  bool Flush() { return Run([] {}); }

  // Stops the thread now: its loop's destruction observers run.
  void Stop() { thread_.Stop(); }

 private:
  base::Thread thread_;
};

// Cancels the blocking pipe calls of the thread that made it when they run
// past kTestWaitMs, so that a client call that would block forever fails the
// test instead of hanging it.
class BlockingCallWatchdog {
 public:
  BlockingCallWatchdog();
  ~BlockingCallWatchdog();
  BlockingCallWatchdog(const BlockingCallWatchdog&) = delete;
  BlockingCallWatchdog& operator=(const BlockingCallWatchdog&) = delete;

 private:
  HANDLE thread_ = nullptr;
  HANDLE done_ = nullptr;
  HANDLE watcher_ = nullptr;
  bool fired_ = false;
};

// Waits up to kTestWaitMs for `condition`, checked each time `event` (an
// auto-reset event the producer signals) fires; true once it holds.
bool WaitFor(HANDLE event, const std::function<bool()>& condition);

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_IO_THREAD_FOR_TEST_H_
