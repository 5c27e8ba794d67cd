/*
 * Runs a test's work on a separate IO thread and keeps the waits for it bounded. Run posts a task
 * and blocks on an event that the task signals, and WaitFor rechecks a condition between waits
 * until a deadline. For calls that block inside the system, the watchdog has a second thread that
 * cancels the first one's IO.
 */
#include "vyro/core/test/io_thread_for_test.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"

namespace vyro::core::test {

IOThreadForTest::IOThreadForTest() : thread_("Vyro IPC") {
  EXPECT_TRUE(thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)));
}

IOThreadForTest::~IOThreadForTest() { thread_.Stop(); }

bool IOThreadForTest::Run(std::function<void()> work) {
  // Shared with the task, because a timed-out Run returns while the task may still be pending, and
  // its later Signal needs a live event. Whatever `work` refers to must outlive such a late run
  // too.
  auto done = std::make_shared<base::WaitableEvent>(base::WaitableEventResetPolicy::kManual,
                                                    base::WaitableEventInitialState::kNotSignaled);
  const bool posted = runner()->PostTask(FROM_HERE, base::BindOnce(
                                                        [](std::function<void()> work,
                                                           std::shared_ptr<base::WaitableEvent> done) {
                                                          work();
                                                          done->Signal();
                                                        },
                                                        std::move(work), done));
  EXPECT_TRUE(posted);
  const bool ran = posted && done->TimedWait(base::TimeSpan::FromMilliseconds(kTestWaitMs));
  EXPECT_TRUE(ran) << "the IO thread did not run the work in time";
  return ran;
}

// GetCurrentThread returns a pseudo handle that means whichever thread uses it, so it is
// duplicated into a real handle that still names the constructing thread when the watcher uses it.
BlockingCallWatchdog::BlockingCallWatchdog() {
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread_,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
  done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watcher_ = ::CreateThread(
      nullptr, 0,
      [](void* self) -> DWORD {
        auto* watchdog = static_cast<BlockingCallWatchdog*>(self);
        if (::WaitForSingleObject(watchdog->done_, kTestWaitMs) == WAIT_TIMEOUT) {
          watchdog->fired_ = true;
          ::CancelSynchronousIo(watchdog->thread_);
        }
        return 0;
      },
      this, 0, nullptr);
}

// The watcher is woken and joined before the handles it uses are closed. The join also makes its
// write to `fired_` visible here without a lock.
BlockingCallWatchdog::~BlockingCallWatchdog() {
  ::SetEvent(done_);
  ::WaitForSingleObject(watcher_, INFINITE);
  ::CloseHandle(watcher_);
  ::CloseHandle(done_);
  ::CloseHandle(thread_);
  EXPECT_FALSE(fired_) << "a blocking pipe call ran past the wait";
}

bool WaitFor(HANDLE event, const std::function<bool()>& condition) {
  // One deadline covers all the wake-ups: started at tick 5,000 it is 15,000, so a wake at 9,000
  // with the condition still false waits at most 6,000 more.
  const ULONGLONG deadline = ::GetTickCount64() + kTestWaitMs;
  while (!condition()) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    ::WaitForSingleObject(event, static_cast<DWORD>(deadline - now));
  }
  return true;
}

}  // namespace vyro::core::test
