/*
 * Checks blocking scopes by the events an observer hears, and the jank monitor by the counters and
 * reports of its windows. The observer tests open scopes on the test's own thread; the monitor
 * tests run on a fake clock that moves when a test advances it, with a recording report callback
 * and a poster that drops its task. The monitor's state is shared by the process, so the fixture
 * resets it after each test, and a test that resets it midway must register the callback again
 * before it can get a window.
 */
#include "base/threading/scoped_blocking_call.h"

#include <errno.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/threading/scoped_allow_base_sync_primitives.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/threading/thread_pool_thread_queries.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using internal::BlockingCallScopeBase;
using internal::JankMonitorWindow;
using internal::MonitorNextJankWindowIfNecessary;

TimeSpan Seconds(double seconds) {
  return TimeSpan::FromMicroseconds(static_cast<int64_t>(seconds * 1000000));
}

class RecordingObserver final : public BlockingObserver {
 public:
  void BlockingStarted(BlockingType type) override {
    events.push_back(type == BlockingType::kMayBlock ? "started may-block" : "started will-block");
  }
  void BlockingTypeUpgraded() override { events.push_back("upgraded"); }
  void BlockingEnded() override {
    events.push_back("ended");
    // What an observer may do to the thread's error state.
    errno = 99;
    ::SetLastError(77);
  }
  std::vector<std::string> events;
};

// Removal puts null in place, not an earlier observer, so these do not nest. Declare it after its
// observer, so that the removal comes first.
class ScopedObserver {
 public:
  explicit ScopedObserver(BlockingObserver* observer) { SetBlockingObserverForCurrentThread(observer); }
  ~ScopedObserver() { SetBlockingObserverForCurrentThread(nullptr); }
};

TEST(ScopedBlockingCallTest, WithoutListenersAScopeOnlyLinksItselfIntoTheChain) {
  ASSERT_EQ(GetBlockingObserverForCurrentThread(), nullptr);
  EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), nullptr);
  {
    ScopedBlockingCallWithBaseSyncPrimitives outer(FROM_HERE, BlockingType::kMayBlock);
    EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), &outer);
    EXPECT_FALSE(outer.will_block());
    {
      ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, BlockingType::kWillBlock);
      EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), &inner);
      EXPECT_TRUE(inner.will_block());
      // Asks for may-block but inherits will-block from `inner`; both then close in reverse order,
      // which brings `outer` back as the innermost scope.
      ScopedBlockingCallWithBaseSyncPrimitives innermost(FROM_HERE, BlockingType::kMayBlock);
      EXPECT_TRUE(innermost.will_block());
    }
    EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), &outer);
  }
  EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), nullptr);
  // No report callback: no window is ever made.
  EXPECT_EQ(MonitorNextJankWindowIfNecessary(TickTime::Now()), nullptr);
}

struct ObserverCase {
  const char* name;
  BlockingType outer;
  BlockingType inner;
  std::vector<std::string> events;
};

// The inner scope can add at most an upgrade, and its close is silent: "ended" comes from the
// outer one. An upgrade needs a will-block scope inside a may-block one, which is the second row.
TEST(ScopedBlockingCallTest, TheObserverHearsOfTheOutermostScopeAndOfUpgrades) {
  const ObserverCase cases[] = {
      {"may in may", BlockingType::kMayBlock, BlockingType::kMayBlock,
       {"started may-block", "ended"}},
      {"will in may", BlockingType::kMayBlock, BlockingType::kWillBlock,
       {"started may-block", "upgraded", "ended"}},
      {"will in will", BlockingType::kWillBlock, BlockingType::kWillBlock,
       {"started will-block", "ended"}},
      {"may in will", BlockingType::kWillBlock, BlockingType::kMayBlock,
       {"started will-block", "ended"}},
  };
  for (const ObserverCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver observer;
    ScopedObserver install(&observer);
    {
      ScopedBlockingCallWithBaseSyncPrimitives outer(FROM_HERE, c.outer);
      ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, c.inner);
    }
    EXPECT_EQ(observer.events, c.events);
  }
}

TEST(ScopedBlockingCallTest, TheThreadsErrorStateSurvivesTheObserverAtClose) {
  RecordingObserver observer;
  ScopedObserver install(&observer);
  {
    ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE, BlockingType::kMayBlock);
    // Set inside the scope, as a failed wait would leave them; the observer then writes 99 and 77
    // at the close, and the scope must put 3 and the access error back.
    errno = 3;
    ::SetLastError(ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(observer.events.back(), "ended");
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(ScopedBlockingCallTest, WaitsOnBasePrimitivesAreBlockingCalls) {
  RecordingObserver observer;
  ScopedObserver install(&observer);
  WaitableEvent event(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kSignaled);
  // The event is already signaled, yet the wait still opens a scope: the first pair of events
  // comes from it, the second from the wait that times out.
  event.Wait();
  EXPECT_FALSE(
      WaitableEvent(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled)
          .TimedWait(TimeSpan::FromMilliseconds(1)));
  EXPECT_EQ(observer.events, (std::vector<std::string>{"started may-block", "ended",
                                                       "started may-block", "ended"}));
}

TEST(ScopedBlockingCallTest, AllowingBaseSyncPrimitivesIsNotABlockingCall) {
  RecordingObserver observer;
  ScopedObserver install(&observer);
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    EXPECT_EQ(BlockingCallScopeBase::CurrentForThread(), nullptr);
  }
  EXPECT_TRUE(observer.events.empty());
}

TEST(ThreadPoolThreadQueriesTest, NoThreadRunsPoolWorkAndBackgroundWorkersAreAllowed) {
  EXPECT_EQ(GetCurrentThreadTaskPriority(), 0);
  // Starts at a value the query is not expected to give, so the 0 found later must have been
  // written by the thread.
  uint8_t other_thread_priority = 0xFF;
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* out) -> DWORD {
        *static_cast<uint8_t*>(out) = GetCurrentThreadTaskPriority();
        return 0;
      },
      &other_thread_priority, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  EXPECT_EQ(other_thread_priority, 0);
  EXPECT_TRUE(IsBackgroundThreadPoolAllowed());
}

// The monitor with a hand-driven clock, a report callback that records and
// a poster that records what it is asked to run.
struct Report {
  int nonzero_seconds;
  int total;
  friend bool operator==(const Report&, const Report&) = default;
};

struct PostedCheck {
  SourceLocation location;
  TimeSpan delay;
};

// The poster is a plain function pointer and can carry no state, so the recorders reach the
// running fixture's vectors through these. They are null outside JankMonitorTest.
std::vector<Report>* g_reports = nullptr;
std::vector<PostedCheck>* g_posted = nullptr;

void RecordReport(int nonzero_seconds, int total) {
  g_reports->push_back({nonzero_seconds, total});
}

void RecordPost(const SourceLocation& from_here, OnceClosure, TimeSpan delay) {
  g_posted->push_back({from_here, delay});
}

class JankMonitorTest : public testing::Test {
 protected:
  JankMonitorTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {
    g_reports = &reports_;
    g_posted = &posted_;
    internal::SetIOJankReportCallback(BindRepeating(&RecordReport));
    internal::SetJankWindowCheckPoster(&RecordPost);
  }
  // The reset comes first because dropping the current window can report into reports_, which
  // g_reports must still reach. The task priority is put back because some tests set it to 2 and
  // later tests may share the thread.
  ~JankMonitorTest() override {
    internal::ResetIOJankMonitorForTesting();
    internal::SetCurrentThreadTaskPriority(kBestEffortTaskPriority);
    g_reports = nullptr;
    g_posted = nullptr;
  }

  TickTime Now() const { return clock_.now(); }

  test::ScopedFakeTickClock clock_;
  std::vector<Report> reports_;
  std::vector<PostedCheck> posted_;
};

TEST_F(JankMonitorTest, ACallAcrossTheWindowEndCountsInBothWindows) {
  const TickTime start = Now();
  RefPtr<JankMonitorWindow> first = MonitorNextJankWindowIfNecessary(start);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->start(), start);
  // 2.4 s from 59.5 s counts round(2.4) = 2 seconds: 59, then 0 of the next.
  JankMonitorWindow::CountBlockingCall(first, start + Seconds(59.5), start + Seconds(61.9));
  // The call ended at 61.9 s, past the first window's end at 60 s, so counting it made this
  // window, which follows on at 60 s.
  RefPtr<JankMonitorWindow> second = first->next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->start(), first->end());
  EXPECT_EQ(first->CountAt(58), 0u);
  EXPECT_EQ(first->CountAt(59), 1u);
  EXPECT_EQ(second->CountAt(0), 1u);
  EXPECT_EQ(second->CountAt(1), 0u);

  // Each window asked for the delayed check of its successor.
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_STREQ(posted_[0].location.function_name(), "MonitorNextJankWindowIfNecessary");
  EXPECT_STREQ(posted_[0].location.file_name(),
               "base\\threading\\scoped_blocking_call_internal.cc");
  EXPECT_EQ(posted_[0].location.line_number(), 207);
  EXPECT_EQ(posted_[0].delay, TimeSpan::FromSeconds(60));
  // The second was made 1.9 s into its time.
  EXPECT_EQ(posted_[1].delay, TimeSpan::FromSeconds(60) - Seconds(1.9));

  // Reported once each, when the last reference goes.
  first = nullptr;
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 1}}));
  // The monitor still holds the second window as its current one, so clearing the local reports
  // nothing; the reset drops the last reference.
  second = nullptr;
  internal::ResetIOJankMonitorForTesting();
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 1}, {1, 1}}));
}

struct CountCase {
  double start_second;
  double duration;
  std::vector<int> counted_seconds;
};

// 0.9 s would round to 1 but falls under the one-second minimum. 2.5 s from 10.7 s rounds to 3, so
// seconds 10 to 12 count although the call ends at 13.2 s: the count follows the rounded duration,
// not the end time.
TEST_F(JankMonitorTest, ACallCountsTheSecondsItsRoundedDurationCovers) {
  const CountCase cases[] = {
      {10.0, 0.9, {}},
      {10.0, 1.0, {10}},
      {10.2, 2.4, {10, 11}},
      {10.7, 2.5, {10, 11, 12}},
      {0.0, 3.49, {0, 1, 2}},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_second << " " << c.duration);
    RefPtr<JankMonitorWindow> window = MonitorNextJankWindowIfNecessary(Now());
    ASSERT_NE(window, nullptr);
    const TickTime call_start = window->start() + Seconds(c.start_second);
    JankMonitorWindow::CountBlockingCall(window, call_start, call_start + Seconds(c.duration));
    std::vector<int> counted;
    for (int second = 0; second < internal::kJankWindowSeconds; ++second) {
      if (window->CountAt(second) != 0) counted.push_back(second);
    }
    EXPECT_EQ(counted, c.counted_seconds);
    // The local goes first so that the reset drops the last reference and the report is made
    // before it is checked.
    window = nullptr;
    internal::ResetIOJankMonitorForTesting();
    internal::SetIOJankReportCallback(BindRepeating(&RecordReport));
    const int total = static_cast<int>(c.counted_seconds.size());
    // Each listed second is counted once, so both numbers equal the list's length; the 0.9 s row
    // expects (0, 0), since an empty window is reported too.
    EXPECT_EQ(reports_.back(), (Report{total, total}));
  }
}

// With the first window at 0 s, the second is asked for at 69 s and starts at 60 s; the third is
// asked for at 132 s, 12 s after the second ended, and starts there.
TEST_F(JankMonitorTest, ALateWindowCancelsTheCurrentOneAndStartsWhenAskedFor) {
  RefPtr<JankMonitorWindow> first = MonitorNextJankWindowIfNecessary(Now());
  // Asked for 9 s after the end: it follows on exactly.
  RefPtr<JankMonitorWindow> second =
      MonitorNextJankWindowIfNecessary(first->end() + TimeSpan::FromSeconds(9));
  EXPECT_EQ(second->start(), first->end());
  EXPECT_EQ(first->next(), second);
  EXPECT_FALSE(first->canceled());
  // While the window lasts, it is the one handed out.
  EXPECT_EQ(MonitorNextJankWindowIfNecessary(second->end() - TimeSpan::FromMicroseconds(1)),
            second);

  // Asked for 12 s after the end: the current one is cancelled.
  const TickTime late = second->end() + TimeSpan::FromSeconds(12);
  RefPtr<JankMonitorWindow> third = MonitorNextJankWindowIfNecessary(late);
  EXPECT_EQ(third->start(), late);
  EXPECT_TRUE(second->canceled());
  EXPECT_EQ(second->next(), nullptr);

  // The boundary: more than 9999999 microseconds cancels, exactly that does not.
  RefPtr<JankMonitorWindow> fourth =
      MonitorNextJankWindowIfNecessary(third->end() + internal::kJankMaximumWindowGap);
  EXPECT_EQ(fourth->start(), third->end());
  // One microsecond more makes the gap 10 s: the fourth window is cancelled and the fifth starts
  // when asked for.
  RefPtr<JankMonitorWindow> fifth = MonitorNextJankWindowIfNecessary(
      fourth->end() + internal::kJankMaximumWindowGap + TimeSpan::FromMicroseconds(1));
  EXPECT_TRUE(fourth->canceled());

  first = nullptr;
  second = nullptr;
  third = nullptr;
  fourth = nullptr;
  fifth = nullptr;
  // Releases the monitor's own reference to the fifth window. Reports come from the first, third
  // and fifth; the second and fourth were cancelled.
  internal::ResetIOJankMonitorForTesting();
  // The cancelled windows were never reported.
  EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(JankMonitorTest, OnlyAnOutermostMayBlockCallOutsideBackgroundWorkIsMonitored) {
  // Best-effort pool work (every thread of the library) is not monitored.
  {
    BlockingCallScopeBase call(BlockingType::kMayBlock, /*base_sync_primitives=*/false);
    EXPECT_FALSE(call.is_monitored());
  }
  internal::SetCurrentThreadTaskPriority(2);
  {
    ScopedBlockingCallWithBaseSyncPrimitives wait(FROM_HERE, BlockingType::kMayBlock);
    EXPECT_FALSE(wait.is_monitored());
  }
  {
    BlockingCallScopeBase call(BlockingType::kWillBlock, false);
    EXPECT_FALSE(call.is_monitored());
  }
  EXPECT_TRUE(posted_.empty());
  {
    BlockingCallScopeBase outer(BlockingType::kMayBlock, false);
    EXPECT_TRUE(outer.is_monitored());
    BlockingCallScopeBase inner(BlockingType::kMayBlock, false);
    EXPECT_FALSE(inner.is_monitored());
    EXPECT_FALSE(outer.is_monitored());
  }
  internal::ResetIOJankMonitorForTesting();
  internal::SetIOJankReportCallback(BindRepeating(&RecordReport));

  const TickTime start = Now();
  {
    BlockingCallScopeBase call(BlockingType::kMayBlock, false);
    EXPECT_TRUE(call.is_monitored());
    clock_.Advance(Seconds(3));
  }
  // 3 s is well inside the window, so this returns the one the call made; the call counted seconds
  // 0, 1 and 2.
  RefPtr<JankMonitorWindow> window = MonitorNextJankWindowIfNecessary(Now());
  ASSERT_EQ(window->start(), start);
  EXPECT_EQ(window->CountAt(0), 1u);
  EXPECT_EQ(window->CountAt(2), 1u);
  EXPECT_EQ(window->CountAt(3), 0u);
}

TEST_F(JankMonitorTest, AWaitInsideAMonitoredCallEndsItsMonitoring) {
  internal::SetCurrentThreadTaskPriority(2);
  {
    BlockingCallScopeBase call(BlockingType::kMayBlock, false);
    ASSERT_TRUE(call.is_monitored());
    {
      ScopedBlockingCallWithBaseSyncPrimitives wait(FROM_HERE, BlockingType::kMayBlock);
    }
    // The wait has closed by now, and the outer call stays unmonitored. The 5 s that follow would
    // otherwise count in seconds 0 to 4.
    EXPECT_FALSE(call.is_monitored());
    clock_.Advance(Seconds(5));
  }
  RefPtr<JankMonitorWindow> window = MonitorNextJankWindowIfNecessary(Now());
  for (int second = 0; second < internal::kJankWindowSeconds; ++second) {
    EXPECT_EQ(window->CountAt(second), 0u) << second;
  }
}

TEST_F(JankMonitorTest, ACallStartedBeforeItsWindowCountsFromTheWindowStart) {
  internal::SetCurrentThreadTaskPriority(2);
  RefPtr<JankMonitorWindow> first = MonitorNextJankWindowIfNecessary(Now());
  // The clock is behind the next window's start when the call begins, as
  // when the next window was made early for a call that ended past the
  // current one.
  clock_.Advance(Seconds(59.0));
  // 1.5 s from 59 s rounds to 2: second 59 of the first window, then second 0 of the next, which
  // starts at 60 s while the clock still shows 59 s.
  JankMonitorWindow::CountBlockingCall(first, Now(), Now() + Seconds(1.5));
  RefPtr<JankMonitorWindow> second = first->next();
  ASSERT_NE(second, nullptr);
  clock_.Advance(Seconds(0.5));
  {
    // Opens at 59.5 s and gets the window that starts at 60 s, so its count begins at 60 s.
    // Counted from 59.5 s, it would begin at second -1 and its 2 rounded seconds would reach
    // second 0 alone.
    BlockingCallScopeBase call(BlockingType::kMayBlock, false);
    ASSERT_TRUE(call.is_monitored());
    clock_.Advance(Seconds(2.2));
  }
  // 2.2 s of wall time, counted from the window start 0.5 s later: 1.7 s,
  // rounded to 2 seconds from second 0.
  EXPECT_EQ(second->CountAt(0), 2u);
  // Second 0 was also counted by the earlier call, hence 2 there and 1 here.
  EXPECT_EQ(second->CountAt(1), 1u);
}

}  // namespace
}  // namespace base
