#include "base/task/message_pump.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/feature_list.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/message_pump_default.h"
#include "base/task/test/scripted_pump_delegate.h"
#include "base/time/tick_time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TickTime T(int64_t us) { return TickTime::FromMicroseconds(us); }
constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }

using test::kCallAgainNow;
using test::kNoDelayedWork;
using Log = test::PumpLog;

// An answer that asks for DoWork again `delay` from now, by the tick source
// that the default pump's waits read.
NextWorkInfo DelayedWorkIn(TimeSpan delay) {
  const TickTime now = TickTime::NowFromTickSource();
  return NextWorkInfo{now + delay, TimeSpan(), now};
}

// A scripted delegate for the default pump, which calls none of the hooks
// that only the Windows pumps call: each of them fails the test.
class ScriptedDelegate : public test::ScriptedPumpDelegate {
 public:
  using ScriptedPumpDelegate::ScriptedPumpDelegate;

  void BeforeWait() override { ADD_FAILURE() << "BeforeWait"; }
  void BeginNativeWorkBeforeDoWork() override { ADD_FAILURE() << "BeginNativeWorkBeforeDoWork"; }
  int32_t RunDepth() override {
    ADD_FAILURE() << "RunDepth";
    return 0;
  }
  void OnBeginWorkItem() override { ADD_FAILURE() << "OnBeginWorkItem"; }
  void OnEndWorkItem(int32_t) override { ADD_FAILURE() << "OnEndWorkItem"; }
};

class MessagePumpDefaultTest : public testing::Test {
 protected:
  MessagePumpDefault pump_;
  Log log_;
  ScriptedDelegate delegate_{&log_};
};

TEST_F(MessagePumpDefaultTest, ImmediateAnswersNeverIdleNorWait) {
  for (int i = 0; i < 200; ++i) delegate_.AddAnswer(kCallAgainNow);
  delegate_.AddQuitStep(&pump_, kCallAgainNow);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, Log(201, "W"));
}

TEST_F(MessagePumpDefaultTest, QuitInsideDoWorkEndsBeforeIdleWork) {
  delegate_.AddQuitStep(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W"}));
}

TEST_F(MessagePumpDefaultTest, QuitInsideIdleWorkEndsBeforeWaiting) {
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W", "I"}));
}

// Wake-ups requested while the pump is busy make the next wait return at
// once, and several of them still give one extra pass: the wait after that
// pass blocks until its deadline.
TEST_F(MessagePumpDefaultTest, ScheduleWorkWhileBusyIsCoalescedIntoOnePass) {
  constexpr TimeSpan kWait = Ms(30);
  TickTime second_pass;
  TickTime third_pass;
  delegate_.AddStep([this] {
    pump_.ScheduleWork();
    pump_.ScheduleWork();
    pump_.ScheduleWork();
    return kNoDelayedWork;
  });
  delegate_.AddStep([&] {
    second_pass = TickTime::NowFromTickSource();
    return DelayedWorkIn(kWait);
  });
  delegate_.AddStep([&] {
    third_pass = TickTime::NowFromTickSource();
    pump_.Quit();
    return kNoDelayedWork;
  });
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W", "I", "W", "I", "W"}));
  EXPECT_GE(third_pass - second_pass, kWait);
}

TEST_F(MessagePumpDefaultTest, WaitsUntilTheDelayedRunTime) {
  constexpr TimeSpan kDelay = Ms(20);
  TickTime asked;
  TickTime woken;
  delegate_.AddStep([&] {
    const NextWorkInfo answer = DelayedWorkIn(kDelay);
    asked = answer.recent_now;
    return answer;
  });
  delegate_.AddStep([&] {
    woken = TickTime::NowFromTickSource();
    pump_.Quit();
    return kNoDelayedWork;
  });
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W", "I", "W"}));
  EXPECT_GE(woken - asked, kDelay);
}

TEST_F(MessagePumpDefaultTest, PastRunTimeOnlyTestsTheEvent) {
  delegate_.AddStep([] { return NextWorkInfo{T(1000), TimeSpan(), T(5000)}; });
  delegate_.AddQuitStep(&pump_);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W", "I", "W"}));
}

// An idle pump with no delayed work sleeps until another thread wakes it.
TEST_F(MessagePumpDefaultTest, ScheduleWorkFromAnotherThreadWakesAnIdlePump) {
  std::thread waker;
  std::atomic<bool> woke{false};
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddStep([&] {
    woke = true;
    pump_.Quit();
    return kNoDelayedWork;
  });
  bool started = false;
  delegate_.set_idle_action([&] {
    if (started) return;
    started = true;
    waker = std::thread([this] { pump_.ScheduleWork(); });
  });
  pump_.Run(&delegate_);
  waker.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(log_, (Log{"W", "I", "W"}));
}

// A nested Run that is quit returns to the outer Run, which goes on.
TEST_F(MessagePumpDefaultTest, NestedRunQuitReturnsToTheOuterRun) {
  ScriptedDelegate inner(&log_, "inner");
  test::ScriptQuitOfANestedRun(&pump_, &delegate_, &inner);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W", "innerW", "innerW", "W", "I"}));
}

TEST(MessagePumpTest, AdjustDelayedRunTimeAsksForTheEarliestTime) {
  MessagePumpDefault pump;
  const TickTime t = T(1000000);
  EXPECT_EQ(pump.AdjustDelayedRunTime(t - Ms(10), t, t), t - Ms(10));
  EXPECT_EQ(pump.AdjustDelayedRunTime(t, t, t + Ms(5)), t);
  EXPECT_FALSE(pump.AllowApplicationTasksInNativeLoop(true));
  pump.ScheduleDelayedWork(NextWorkInfo{t});  // does nothing
}

TEST(MessagePumpTest, LeewaysAreTheDefault) {
  EXPECT_EQ(GetDefaultLeeway(), TimeSpan::FromMicroseconds(16000));
  EXPECT_EQ(GetLeewayForCurrentThread(), GetDefaultLeeway());
  std::thread([] { EXPECT_EQ(GetLeewayForCurrentThread(), GetDefaultLeeway()); }).join();
}

TEST(MessagePumpTest, CreateMakesTheDefaultPumpForDefaultAndUnknownTypes) {
  for (int32_t type : {0, 7, -1}) {
    std::unique_ptr<MessagePump> pump = MessagePump::Create(static_cast<MessagePumpType>(type));
    EXPECT_NE(dynamic_cast<MessagePumpDefault*>(pump.get()), nullptr) << type;
  }
}

// Without an installed feature list "NotReachedIsFatal" is not consulted:
// the unreachable report is written and no pump is made.
TEST(MessagePumpTest, CreateOfTheCustomTypeReportsAndMakesNothing) {
  EXPECT_EQ(MessagePump::Create(MessagePumpType::kCustom), nullptr);
}

TEST(MessagePumpDeathTest, CreateOfTheCustomTypeFollowsNotReachedIsFatal) {
  EXPECT_DEATH(
      {
        FeatureList::Install(std::make_unique<FeatureList>());
        (void)MessagePump::Create(MessagePumpType::kCustom);
      },
      "NOTREACHED log messages are omitted in official builds. Sorry!");
  EXPECT_EXIT(
      {
        auto list = std::make_unique<FeatureList>();
        list->AddOverride("NotReachedIsFatal", kOverrideDisableFeature, nullptr);
        FeatureList::Install(std::move(list));
        std::_Exit(MessagePump::Create(MessagePumpType::kCustom) == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MessagePumpDeathTest, TerminateOnNoMemoryStopsWithABreakpoint) {
  EXPECT_EXIT(TerminateOnNoMemory(), testing::ExitedWithCode(static_cast<int>(0x80000003)), "");
}

}  // namespace
}  // namespace base
