/*
 * Tests the event in two ways. The fixture tests replace the system calls with a script of wait
 * results and a hand-driven clock, which makes early returns, odd results and failures repeatable
 * and exposes the milliseconds asked for in each pass. The remaining tests use real events and
 * threads to check reset policies, wake-ups and deadlines. The fakes reach their state through one
 * global pointer, so it must be set before the fake calls are installed and stay valid until they
 * are removed.
 */
#include "base/synchronization/waitable_event.h"

#include <windows.h>

#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using internal::WaitableEventSystemCalls;

TEST(WaitableEventTest, WaitMillisecondsRoundUp) {
  struct Case {
    TimeSpan remaining;
    DWORD expected;
  };
  // A partial millisecond counts as a whole one: 1500 us becomes 2. One microsecond below 2^32 ms
  // therefore rounds up to 2^32, which no longer fits a DWORD and becomes INFINITE.
  const Case cases[] = {
      {TimeSpan::FromMicroseconds(1), 1},
      {TimeSpan::FromMicroseconds(999), 1},
      {TimeSpan::FromMicroseconds(1000), 1},
      {TimeSpan::FromMicroseconds(1500), 2},
      {TimeSpan::FromMilliseconds(4294967294), 4294967294u},
      {TimeSpan::FromMilliseconds(4294967296), INFINITE},
      {TimeSpan::FromMilliseconds(4294967296) - TimeSpan::FromMicroseconds(1), INFINITE},
      {TimeSpan::Max(), INFINITE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::EventWaitMilliseconds(c.remaining), c.expected)
        << c.remaining.InMicroseconds();
  }
}

// Scripted system calls: each wait returns the next scripted result, sets
// the scripted last error and moves the fake clock by the scripted amount.
struct ScriptedWait {
  DWORD result;
  int64_t elapsed_us;
  DWORD last_error = 0;
};

// The script and the record of one test. Time stands still except for the elapsed_us of each
// scripted wait.
struct FakeEventSystem {
  std::deque<ScriptedWait> waits;
  std::vector<DWORD> requested_ms;
  int64_t now_us = 1000000;
  // Keeps the last entry of waits in place, so that it is returned by each later wait.
  bool repeat_last = false;
  BOOL set_event_result = TRUE;
  int set_event_calls = 0;
};

// The call table holds plain function pointers, which carry no context, so the fakes find the
// current test's state here.
FakeEventSystem* g_fake = nullptr;

DWORD FakeWait(HANDLE, DWORD milliseconds) {
  g_fake->requested_ms.push_back(milliseconds);
  if (g_fake->requested_ms.size() > 10000) {
    // A wait loop that never ends: stop here instead of hanging the test.
    std::fputs("the wait loop spun\n", stderr);
    ::ExitProcess(3);
  }
  // An exhausted script times out without moving the clock, so a deadline is never reached this
  // way and the count above ends the loop.
  if (g_fake->waits.empty()) return WAIT_TIMEOUT;
  // The last scripted result repeats, as a broken handle fails every time.
  const ScriptedWait next = g_fake->waits.front();
  if (g_fake->waits.size() > 1 || !g_fake->repeat_last) g_fake->waits.pop_front();
  g_fake->now_us += next.elapsed_us;
  ::SetLastError(next.last_error);
  return next.result;
}

BOOL FakeSetEvent(HANDLE) {
  ++g_fake->set_event_calls;
  // ERROR_INVALID_HANDLE is 6, the 0x6 that the death test for a failed signal looks for.
  if (!g_fake->set_event_result) ::SetLastError(ERROR_INVALID_HANDLE);
  return g_fake->set_event_result;
}

TickTime FakeNow() { return TickTime::FromMicroseconds(g_fake->now_us); }

constexpr WaitableEventSystemCalls kFakeCalls = {&FakeWait, &FakeSetEvent, &FakeNow};

// Installs the fake calls around each test. The event itself is a real one, created as a member
// before SetUp runs.
class WaitableEventFakeSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    previous_ = internal::SetWaitableEventSystemCallsForTesting(&kFakeCalls);
  }
  void TearDown() override {
    // The previous calls go back first; a fake call made after g_fake is cleared would dereference
    // null.
    internal::SetWaitableEventSystemCallsForTesting(previous_);
    g_fake = nullptr;
  }

  FakeEventSystem fake_;
  WaitableEvent event_{WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled};

 private:
  const WaitableEventSystemCalls* previous_ = nullptr;
};

TEST_F(WaitableEventFakeSystemTest, EarlyTimeOutWaitsAgainForTheRest) {
  // 1500 us asks for 2 ms; the system comes back after 500 us, so 1000 us
  // remain (1 ms), then the deadline passes.
  fake_.waits = {{WAIT_TIMEOUT, 500}, {WAIT_TIMEOUT, 1000}};
  EXPECT_FALSE(event_.TimedWait(TimeSpan::FromMicroseconds(1500)));
  EXPECT_EQ(fake_.requested_ms, std::vector<DWORD>({2, 1}));
}

TEST_F(WaitableEventFakeSystemTest, SignalInALaterPassEndsTheWait) {
  fake_.waits = {{WAIT_TIMEOUT, 200}, {WAIT_OBJECT_0, 10}};
  EXPECT_TRUE(event_.TimedWait(TimeSpan::FromMilliseconds(5)));
  EXPECT_EQ(fake_.requested_ms, std::vector<DWORD>({5, 5}));  // 4800 us rounds up to 5
}

// A single request of 0 ms shows that the deadline loop is not entered, even for the most negative
// span.
TEST_F(WaitableEventFakeSystemTest, ZeroOrNegativeDeltaOnlyTests) {
  for (const TimeSpan delta : {TimeSpan(), TimeSpan::FromMicroseconds(-1), TimeSpan::Min()}) {
    // Requests pile up across calls, so each delta starts with an empty record.
    fake_.requested_ms.clear();
    fake_.waits = {{WAIT_TIMEOUT, 0}};
    EXPECT_FALSE(event_.TimedWait(delta));
    EXPECT_EQ(fake_.requested_ms, std::vector<DWORD>({0}));
  }
}

TEST_F(WaitableEventFakeSystemTest, InfiniteWaitReportsAnOddResultAndGoesOn) {
  // This clock is advanced below to get past the daily dump limit; the event's own waits read
  // now_us instead.
  test::ScopedFakeTickClock clock(test::ScopedFakeTickClock::FreshStart());
  test::ScopedRecordingDumpFunction dump;
  // Discards entries left by earlier code, so that the comparison below sees this wait alone.
  test::TestCrashKeyStore::Get().TakeLog();
  const int dumps_before = test::RecordingDumpCount();

  // WAIT_ABANDONED belongs to mutexes, so it is an unexpected result for an event. The wait must
  // go round again and end on the signal.
  fake_.waits = {{WAIT_ABANDONED, 0}, {WAIT_OBJECT_0, 0}};
  event_.Wait();
  EXPECT_EQ(fake_.requested_ms, std::vector<DWORD>({INFINITE, INFINITE}));
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // The two keys name the reporting site, so the expected values change when that site moves. They
  // are set before the dump and cleared afterwards in reverse order.
  EXPECT_EQ(test::TestCrashKeyStore::Get().TakeLog(),
            test::TestCrashKeyStore::Log({
                "set DumpWithoutCrashing-file=base\\synchronization\\waitable_event_win.cc",
                "set DumpWithoutCrashing-line=37",
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
            }));

  // The same site again within a day is not dumped; a day later it is.
  fake_.waits = {{WAIT_ABANDONED, 0}, {WAIT_OBJECT_0, 0}};
  event_.Wait();
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // Exactly one day is enough to allow the next dump.
  clock.Advance(TimeSpan::FromDays(1));
  fake_.waits = {{WAIT_ABANDONED, 0}, {WAIT_OBJECT_0, 0}};
  event_.Wait();
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 2);
}

TEST_F(WaitableEventFakeSystemTest, TimedWaitIgnoresOddResults) {
  test::ScopedRecordingDumpFunction dump;
  const int dumps_before = test::RecordingDumpCount();
  // After 100 us, 1900 of the 2000 us remain and a second pass follows; its 5000 us go past the
  // deadline. The odd result costs a pass but no dump, unlike in a wait without a deadline.
  fake_.waits = {{WAIT_ABANDONED, 100}, {WAIT_TIMEOUT, 5000}};
  EXPECT_FALSE(event_.TimedWait(TimeSpan::FromMilliseconds(2)));
  EXPECT_EQ(fake_.requested_ms.size(), 2u);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before);
}

using WaitableEventFakeSystemDeathTest = WaitableEventFakeSystemTest;

TEST_F(WaitableEventFakeSystemDeathTest, FailedInfiniteWaitStopsInsteadOfSpinning) {
  // Without the stop, every pass would fail again at once and the wait
  // would spin forever.
  auto wait_on_failing_handle = [this] {
    // This sits in a lambda because EXPECT_DEATH is a macro, and the commas in the braces would
    // split its arguments. It runs in the child process, so the parent's fake_ keeps its state.
    fake_.waits = {{WAIT_FAILED, 0, ERROR_INVALID_HANDLE}};
    fake_.repeat_last = true;
    event_.Wait();
  };
  EXPECT_DEATH(wait_on_failing_handle(),
               "Check failed: \\. WaitForSingleObject on an event with no deadline: .*0x6");
  // The failure is reported by a dump first.
  auto wait_with_dump = [&] {
    // The parent cannot read the child's key store, but it can match the child's standard error,
    // so the keys are echoed there.
    test::TestCrashKeyStore::Get().set_echo_to_standard_error(true);
    test::ScopedFakeTickClock clock(test::ScopedFakeTickClock::FreshStart());
    test::ScopedRecordingDumpFunction dump;
    wait_on_failing_handle();
  };
  EXPECT_DEATH(wait_with_dump(), "crash key DumpWithoutCrashing-line=37");
}

TEST_F(WaitableEventFakeSystemDeathTest, FailedSignalIsNotLost) {
  fake_.set_event_result = FALSE;
  EXPECT_DEATH(event_.Signal(), "Check failed: \\. SetEvent: .*0x6");
}

TEST_F(WaitableEventFakeSystemTest, SignalReachesTheSystem) {
  event_.Signal();
  EXPECT_EQ(fake_.set_event_calls, 1);
}

TEST(WaitableEventTest, AutomaticEventIsConsumedByOneTest) {
  WaitableEvent event(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kSignaled);
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  // A zero delta takes the same path as IsSignaled and so uses up the signal too.
  EXPECT_TRUE(event.TimedWait(TimeSpan()));  // delta 0 on a signaled event
  EXPECT_FALSE(event.TimedWait(TimeSpan()));  // ... left it reset
}

TEST(WaitableEventTest, ManualEventStaysSignaledUntilReset) {
  WaitableEvent event(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  EXPECT_TRUE(event.IsSignaled());
  // Neither this wait nor the next one resets a manual event, so the test after them still finds
  // it signaled.
  EXPECT_TRUE(event.TimedWait(TimeSpan::FromMilliseconds(1)));
  event.Wait();
  EXPECT_TRUE(event.IsSignaled());
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, ManualEventReleasesEveryWaiter) {
  WaitableEvent go(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  constexpr int kWaiters = 4;
  std::vector<std::thread> waiters;
  bool results[kWaiters] = {};
  // Each thread gets its own copy of i and writes just its own element, so results needs no lock;
  // it is read after the joins.
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] { results[i] = go.TimedWait(TimeSpan::FromSeconds(60)); });
  }
  // Some threads may not be waiting yet. The event stays signaled, so late ones pass as well, and
  // the 60 seconds matter only if a wake-up is lost.
  go.Signal();
  for (std::thread& waiter : waiters) waiter.join();
  for (bool result : results) EXPECT_TRUE(result);
  EXPECT_TRUE(go.IsSignaled());
}

TEST(WaitableEventTest, SignalFromAnotherThreadWakesAnInfiniteWait) {
  WaitableEvent started(WaitableEventResetPolicy::kAutomatic,
                        WaitableEventInitialState::kNotSignaled);
  WaitableEvent done(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kNotSignaled);
  std::thread signaller([&] {
    started.Wait();
    done.Signal();
  });
  // Either signal may come before the matching wait. An automatic event keeps it until a wait
  // takes it, so no order between the threads is needed.
  started.Signal();
  done.Wait();
  signaller.join();
  EXPECT_FALSE(done.IsSignaled());  // the wait consumed the automatic signal
}

TEST(WaitableEventTest, TimedWaitDoesNotEndBeforeItsDeadline) {
  WaitableEvent event(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  const TimeSpan delta = TimeSpan::FromMilliseconds(20);
  // Read before the wait begins, so the measured span covers the whole wait and an early return
  // would show as less than 20 ms.
  const TickTime start = TickTime::NowFromTickSource();
  EXPECT_FALSE(event.TimedWait(delta));
  EXPECT_GE(TickTime::NowFromTickSource() - start, delta);
}

TEST(WaitableEventTest, IdleOnlyEventStillWaits) {
  WaitableEvent event(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kNotSignaled);
  event.set_idle_only();
  event.Signal();
  // The signal is already there, so this returns at once and consumes it. The next wait then
  // really blocks, for 1 us rounded up to 1 ms, and times out.
  EXPECT_TRUE(event.TimedWait(TimeSpan::FromSeconds(60)));
  EXPECT_FALSE(event.TimedWait(TimeSpan::FromMicroseconds(1)));
}

}  // namespace
}  // namespace base
