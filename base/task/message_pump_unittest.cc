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
#include "base/time/tick_time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TickTime T(int64_t us) { return TickTime::FromMicroseconds(us); }
constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }

const NextWorkInfo kCallAgainNow{TickTime()};
const NextWorkInfo kNoDelayedWork{TickTime::Max()};

// An answer that asks for DoWork again `delay` from now.
NextWorkInfo DelayedWorkIn(TimeSpan delay) {
  const TickTime now = TickTime::NowFromTickSource();
  return NextWorkInfo{now + delay, TimeSpan(), now};
}

// A delegate that plays a script: each DoWork call runs the next step,
// which may act on the pump and gives the answer. Calls are logged with the
// delegate's name ("W" for DoWork, "I" for DoIdleWork); the hooks that only
// the Windows pumps call fail the test.
class ScriptedDelegate : public MessagePump::Delegate {
 public:
  using Log = std::vector<std::string>;
  using Step = std::function<NextWorkInfo()>;

  ScriptedDelegate(std::string name, Log* log) : name_(std::move(name)), log_(log) {}

  void AddStep(Step step) { steps_.push_back(std::move(step)); }
  void AddAnswer(NextWorkInfo answer) {
    steps_.push_back([answer] { return answer; });
  }
  void set_idle_action(std::function<void()> action) { idle_action_ = std::move(action); }
  size_t work_calls() const { return next_step_; }

  NextWorkInfo DoWork() override {
    log_->push_back(name_ + "W");
    if (next_step_ >= steps_.size()) {
      ADD_FAILURE() << name_ << ": DoWork past the end of the script";
      return kNoDelayedWork;
    }
    return steps_[next_step_++]();
  }
  void DoIdleWork() override {
    log_->push_back(name_ + "I");
    if (idle_action_) idle_action_();
  }
  void BeforeWait() override { ADD_FAILURE() << "BeforeWait"; }
  void BeginNativeWorkBeforeDoWork() override { ADD_FAILURE() << "BeginNativeWorkBeforeDoWork"; }
  int32_t RunDepth() override {
    ADD_FAILURE() << "RunDepth";
    return 0;
  }
  void OnBeginWorkItem() override { ADD_FAILURE() << "OnBeginWorkItem"; }
  void OnEndWorkItem(int32_t) override { ADD_FAILURE() << "OnEndWorkItem"; }

 private:
  std::string name_;
  Log* log_;
  std::vector<Step> steps_;
  size_t next_step_ = 0;
  std::function<void()> idle_action_;
};

using Log = ScriptedDelegate::Log;

class MessagePumpDefaultTest : public testing::Test {
 protected:
  // A step that quits the pump and answers `answer`.
  ScriptedDelegate::Step QuitAnd(NextWorkInfo answer) {
    return [this, answer] {
      pump_.Quit();
      return answer;
    };
  }

  MessagePumpDefault pump_;
  Log log_;
  ScriptedDelegate delegate_{"", &log_};
};

TEST_F(MessagePumpDefaultTest, ImmediateAnswersNeverIdleNorWait) {
  for (int i = 0; i < 200; ++i) delegate_.AddAnswer(kCallAgainNow);
  delegate_.AddStep(QuitAnd(kCallAgainNow));
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, Log(201, "W"));
}

TEST_F(MessagePumpDefaultTest, QuitInsideDoWorkEndsBeforeIdleWork) {
  delegate_.AddStep(QuitAnd(kNoDelayedWork));
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (Log{"W"}));
}

TEST_F(MessagePumpDefaultTest, QuitInsideIdleWorkEndsBeforeWaiting) {
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.set_idle_action([this] { pump_.Quit(); });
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
  delegate_.AddStep(QuitAnd(kNoDelayedWork));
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
  ScriptedDelegate inner("inner", &log_);
  inner.AddAnswer(kCallAgainNow);
  inner.AddStep([this] {
    pump_.Quit();
    return kCallAgainNow;
  });
  delegate_.AddStep([&] {
    pump_.Run(&inner);
    return kCallAgainNow;
  });
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.set_idle_action([this] { pump_.Quit(); });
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
