#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit_manager.h"
#include "base/functional/bind.h"
#include "base/task/message_pump_win.h"
#include "base/task/test/recording_pump_system_calls.h"
#include "base/task/test/scripted_pump_delegate.h"
#include "base/test/test_trace_session.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"
#include "base/win/message_window.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::kCallAgainNow;
using test::kNoDelayedWork;
using test::PumpLog;
using test::ScriptedPumpDelegate;

constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }
constexpr TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

// Posted to the thread (no window) to end a test's native loop.
constexpr UINT kLeaveNativeLoop = WM_APP + 100;

bool LogAppMessage(PumpLog* log, UINT message, WPARAM, LPARAM, LRESULT*) {
  if (message >= WM_APP) log->push_back("msg " + std::to_string(message - WM_APP));
  return false;
}

// Takes every message of the thread's queue, dispatching them.
void DispatchPending() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
}

// A native nested loop, as a modal dialog would run: it dispatches until
// kLeaveNativeLoop or WM_QUIT; answers WM_QUIT's code, or nullopt.
std::optional<int> RunNativeLoop(PumpLog* log) {
  MSG message;
  for (;;) {
    const BOOL result = ::GetMessageW(&message, nullptr, 0, 0);
    if (result == 0) {
      log->push_back("native loop quit " + std::to_string(message.wParam));
      return static_cast<int>(message.wParam);
    }
    if (result < 0) {
      ADD_FAILURE() << "GetMessageW failed";
      return std::nullopt;
    }
    if (message.message == kLeaveNativeLoop) {
      log->push_back("native loop left");
      return std::nullopt;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void LeaveNativeLoop() { ::PostThreadMessageW(::GetCurrentThreadId(), kLeaveNativeLoop, 0, 0); }

class MessagePumpForUITest : public testing::Test {
 protected:
  MessagePumpForUITest() {
    DispatchPending();
    EXPECT_TRUE(target_.Create(BindRepeating(&LogAppMessage, &log_)));
  }
  ~MessagePumpForUITest() override { DispatchPending(); }

  void PostToTarget(int n) { ::PostMessageW(target_.hwnd(), WM_APP + n, 0, 0); }

  // The window class is unregistered at exit.
  AtExitManager exit_manager_;
  PumpLog log_;
  win::MessageWindow target_;
  MessagePumpForUI pump_;
  ScriptedPumpDelegate delegate_{&log_};
};

// One window message per pass, dispatched as native work, then DoWork; the
// pass that found a message does not go idle.
TEST_F(MessagePumpForUITest, DispatchesOneWindowMessageThenDoesWorkInEachPass) {
  PostToTarget(1);
  PostToTarget(2);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"N", "msg 1", "W", "N", "msg 2", "W", "W", "I"}));
}

// A consumed wake-up message is replaced: the next message is handled in
// its place and a new wake-up is posted for the work the first one stood
// for.
TEST_F(MessagePumpForUITest, AConsumedWakeUpIsReplacedByTheNextMessage) {
  test::RecordingPumpSystemCalls calls;
  pump_.ScheduleWork();
  PostToTarget(1);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"N", "msg 1", "W", "W", "I"}));
  EXPECT_EQ(calls.messages_posted(), 2);
}

// An idle pump without delayed work waits for input without a deadline and
// is woken by a request from another thread, which it consumes.
TEST_F(MessagePumpForUITest, ARequestFromAnotherThreadWakesTheWaitingPump) {
  test::RecordingPumpSystemCalls calls;
  std::thread waker;
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddQuitStep(&pump_);
  delegate_.set_idle_action([&] { waker = std::thread([this] { pump_.ScheduleWork(); }); });
  pump_.Run(&delegate_);
  waker.join();
  EXPECT_EQ(log_, (PumpLog{"W", "I", "BW", "W"}));
  EXPECT_EQ(calls.messages_posted(), 1);
  EXPECT_EQ(calls.message_wait_flags(), (std::vector<DWORD>{MWMO_INPUTAVAILABLE}));
  // The wake-up was consumed: the next request posts again.
  pump_.ScheduleWork();
  EXPECT_EQ(calls.messages_posted(), 2);
}

TEST_F(MessagePumpForUITest, WaitsUntilTheDelayedRunTime) {
  constexpr TimeSpan kDelay = Ms(20);
  TickTime asked;
  TickTime woken;
  delegate_.AddDelayedAnswer(kDelay, &asked);
  delegate_.AddStep([&] {
    woken = TickTime::Now();
    pump_.Quit();
    return kNoDelayedWork;
  });
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"W", "I", "BW", "W"}));
  EXPECT_GE(woken - asked, kDelay);
}

// A native loop of the thread outside any Run dispatches the wake-up to the
// pump window, which only consumes it.
TEST_F(MessagePumpForUITest, AWakeUpDispatchedOutsideRunIsOnlyConsumed) {
  test::RecordingPumpSystemCalls calls;
  pump_.ScheduleWork();
  pump_.ScheduleWork();
  EXPECT_EQ(calls.messages_posted(), 1);
  DispatchPending();
  pump_.ScheduleWork();
  EXPECT_EQ(calls.messages_posted(), 2);
  EXPECT_TRUE(log_.empty());
}

// While a native loop may run application tasks, a delayed run time arms
// the native timer: its delay rounded up, at least 10 ms and at most
// 0x7FFFFFFF ms; a run time that is due posts a wake-up instead.
TEST_F(MessagePumpForUITest, TheNativeTimerDelayIsAtLeastTenMillisecondsAndDueTimesPostAWakeUp) {
  test::RecordingPumpSystemCalls calls;
  EXPECT_TRUE(pump_.AllowApplicationTasksInNativeLoop(true));
  EXPECT_EQ(calls.messages_posted(), 1);
  // With that wake-up pending no timer is needed.
  const TickTime now = TickTime::Now();
  pump_.ScheduleDelayedWork(NextWorkInfo{now + Ms(50), TimeSpan(), now});
  EXPECT_TRUE(calls.timer_delays().empty());
  DispatchPending();

  struct Case {
    TimeSpan delay;
    std::optional<UINT> timer_delay;  // nullopt: a wake-up is posted
  };
  const Case cases[] = {
      {-Ms(5), std::nullopt},
      {TimeSpan(), std::nullopt},
      {Us(3000), 10},
      {Us(9001), 10},
      {Us(10000), 10},
      {Us(10001), 11},
      {Ms(25), 25},
      {Ms(int64_t{1} << 31), 0x7FFFFFFF},
      {Ms(int64_t{1} << 40), 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.InMicroseconds());
    const size_t timers_before = calls.timer_delays().size();
    const int posts_before = calls.messages_posted();
    const std::optional<TickTime> installed_before = pump_.installed_native_timer_for_testing();
    pump_.ScheduleDelayedWork(NextWorkInfo{now + c.delay, TimeSpan(), now});
    if (c.timer_delay) {
      ASSERT_EQ(calls.timer_delays().size(), timers_before + 1);
      EXPECT_EQ(calls.timer_delays().back(), *c.timer_delay);
      EXPECT_EQ(pump_.installed_native_timer_for_testing(), now + c.delay);
      EXPECT_EQ(calls.messages_posted(), posts_before);
    } else {
      EXPECT_EQ(calls.timer_delays().size(), timers_before);
      EXPECT_EQ(pump_.installed_native_timer_for_testing(), installed_before);
      EXPECT_EQ(calls.messages_posted(), posts_before + 1);
      DispatchPending();
    }
  }

  // The same run time again, or none at all, changes nothing.
  const size_t timers = calls.timer_delays().size();
  const TickTime last = now + Ms(int64_t{1} << 40);
  pump_.ScheduleDelayedWork(NextWorkInfo{last, TimeSpan(), now});
  pump_.ScheduleDelayedWork(kNoDelayedWork);
  EXPECT_EQ(calls.timer_delays().size(), timers);
  EXPECT_EQ(pump_.installed_native_timer_for_testing(), last);

  // Without the permission the pump's own loop times its waits.
  EXPECT_TRUE(pump_.AllowApplicationTasksInNativeLoop(false));
  pump_.ScheduleDelayedWork(NextWorkInfo{now + Ms(30), TimeSpan(), now});
  EXPECT_EQ(calls.timer_delays().size(), timers);

  // And that loop kills the timer after its DoWork.
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(pump_.installed_native_timer_for_testing(), std::nullopt);
}

TEST_F(MessagePumpForUITest, AFailedTimerIsReportedAndTriedAgain) {
  test::RecordingPumpSystemCalls calls;
  test::TestTraceSession session({"base"});
  pump_.AllowApplicationTasksInNativeLoop(true);
  DispatchPending();
  const TickTime now = TickTime::Now();
  const NextWorkInfo info{now + Ms(40), TimeSpan(), now};
  calls.set_fail_timers(true);
  pump_.ScheduleDelayedWork(info);
  pump_.ScheduleDelayedWork(info);
  EXPECT_EQ(pump_.installed_native_timer_for_testing(), std::nullopt);
  calls.set_fail_timers(false);
  pump_.ScheduleDelayedWork(info);
  pump_.ScheduleDelayedWork(info);
  EXPECT_EQ(calls.timer_delays(), (std::vector<UINT>{40, 40, 40}));
  EXPECT_EQ(pump_.installed_native_timer_for_testing(), info.delayed_run_time);
  EXPECT_EQ(test::EventsNamed(session.Stop(), "Tarvix.MessageLoopProblem.SET_TIMER_ERROR").size(),
            2u);
}

TEST_F(MessagePumpForUITest, AFailedWakeUpPostIsReportedAndRetriedByTheNextRequest) {
  test::RecordingPumpSystemCalls calls;
  test::TestTraceSession session({"base"});
  calls.set_fail_posts(true);
  pump_.ScheduleWork();
  pump_.ScheduleWork();
  calls.set_fail_posts(false);
  pump_.ScheduleWork();
  pump_.ScheduleWork();
  EXPECT_EQ(calls.messages_posted(), 3);
  EXPECT_EQ(
      test::EventsNamed(session.Stop(), "Tarvix.MessageLoopProblem.MESSAGE_POST_ERROR").size(), 2u);
}

// A task that runs a native loop: the wake-up it asked for is dispatched to
// the pump window, which does the work from there.
TEST_F(MessagePumpForUITest, ANativeLoopDoesTheWorkThroughThePumpWindow) {
  delegate_.AddStep([&] {
    pump_.ScheduleWork();
    RunNativeLoop(&log_);
    return kNoDelayedWork;
  });
  delegate_.AddStep([&] {
    LeaveNativeLoop();
    return kNoDelayedWork;
  });
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"W", "W", "BW", "native loop left", "I"}));
}

// Inside a native loop that allows application tasks, delayed work is
// reached through the native timer.
TEST_F(MessagePumpForUITest, TheNativeTimerRunsDelayedWorkInsideANativeLoop) {
  test::RecordingPumpSystemCalls calls;
  constexpr TimeSpan kDelay = Ms(20);
  TickTime asked;
  TickTime woken;
  delegate_.AddStep([&] {
    pump_.AllowApplicationTasksInNativeLoop(true);
    RunNativeLoop(&log_);
    return kNoDelayedWork;
  });
  delegate_.AddDelayedAnswer(kDelay, &asked);
  delegate_.AddStep([&] {
    woken = TickTime::Now();
    LeaveNativeLoop();
    return kNoDelayedWork;
  });
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"W", "W", "BW", "W", "BW", "native loop left", "I"}));
  EXPECT_EQ(calls.timer_delays(), (std::vector<UINT>{20}));
  EXPECT_GE(woken - asked, kDelay);
  EXPECT_EQ(pump_.installed_native_timer_for_testing(), std::nullopt);
}

// WM_QUIT reaching the pump's own loop is dropped with a trace event; the
// loop goes on.
TEST_F(MessagePumpForUITest, WmQuitFoundByThePumpsOwnLoopIsDropped) {
  test::TestTraceSession session({"base"});
  ::PostQuitMessage(3);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"W", "W", "I"}));
  MSG message;
  EXPECT_FALSE(::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(
      test::EventsNamed(session.Stop(), "Tarvix.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR").size(),
      1u);
}

// WM_QUIT met while the pump replaces a wake-up that a native loop
// dispatched is posted again, so the native loop it was meant for ends.
TEST_F(MessagePumpForUITest, WmQuitMetWhileReplacingAWakeUpIsPostedAgain) {
  test::TestTraceSession session({"base"});
  std::optional<int> exit_code;
  delegate_.AddStep([&] {
    pump_.ScheduleWork();
    ::PostQuitMessage(7);
    exit_code = RunNativeLoop(&log_);
    return kNoDelayedWork;
  });
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(exit_code, 7);
  EXPECT_EQ(log_, (PumpLog{"W", "W", "BW", "native loop quit 7", "I"}));
  EXPECT_TRUE(test::EventsNamed(session.Stop(), "Tarvix.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR")
                  .empty());
}

// A wait woken by input that is gone by the time the pump looks waits again
// for new input only (or it would return at once, forever), telling the
// delegate again; a wait that ends early just waits again.
TEST_F(MessagePumpForUITest, AWaitWokenForNothingWaitsAgainWithoutSpinning) {
  struct Case {
    const char* name;
    DWORD first_result;
    PumpLog log;
    std::vector<DWORD> flags;
  };
  const Case cases[] = {
      {"input gone", WAIT_OBJECT_0, {"W", "I", "BW", "BW", "W"}, {MWMO_INPUTAVAILABLE, 0}},
      {"early timeout",
       WAIT_TIMEOUT,
       {"W", "I", "BW", "W"},
       {MWMO_INPUTAVAILABLE, MWMO_INPUTAVAILABLE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingPumpSystemCalls calls;
    int waits = 0;
    calls.set_wait_override([&](DWORD, DWORD) -> std::optional<DWORD> {
      if (waits++ == 0) return c.first_result;
      return std::nullopt;
    });
    PumpLog log;
    ScriptedPumpDelegate delegate(&log);
    // Long enough that the delayed work is still ahead after the first
    // (faked) wait returns, however loaded the machine; the second wait is
    // real and lasts the rest of it.
    delegate.AddAnswer(test::DelayedWorkIn(Ms(500)));
    delegate.AddQuitStep(&pump_);
    pump_.Run(&delegate);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(calls.message_wait_flags(), c.flags);
  }
}

TEST(MessagePumpForUIDeathTest, AFailedWaitStopsTheProcessInsteadOfSpinning) {
  EXPECT_DEATH(
      {
        AtExitManager exit_manager;
        test::RecordingPumpSystemCalls calls;
        calls.set_wait_override([](DWORD, DWORD) -> std::optional<DWORD> {
          ::SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        });
        MessagePumpForUI pump;
        PumpLog log;
        ScriptedPumpDelegate delegate(&log);
        delegate.AddAnswer(kNoDelayedWork);
        pump.Run(&delegate);
      },
      "MsgWaitForMultipleObjectsEx failed");
}

}  // namespace
}  // namespace base
