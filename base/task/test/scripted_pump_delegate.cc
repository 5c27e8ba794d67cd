/*
 * Plays a prepared list of steps back to a message pump and records what the pump calls, so that a
 * test can compare the order. The functions that add steps append to one list, which DoWork walks
 * with an index that only moves forward. The logging hooks write to a log that the delegate does
 * not own, so several delegates can share it.
 */
#include "base/task/test/scripted_pump_delegate.h"

#include <utility>

#include "gtest/gtest.h"

namespace base::test {

NextWorkInfo DelayedWorkIn(TimeSpan delay) {
  // One clock reading serves both fields, so they differ by exactly the delay: read at 100 ms with
  // a delay of 20 ms, the answer holds 120 and 100.
  const TickTime now = TickTime::Now();
  return NextWorkInfo{now + delay, TimeSpan(), now};
}

void ScriptQuitOfANestedRun(MessagePump* pump, ScriptedPumpDelegate* outer,
                            ScriptedPumpDelegate* inner) {
  inner->AddAnswer(kCallAgainNow);
  // The quitting step still asks to be called again, so the inner run ends because of Quit and not
  // for want of work.
  inner->AddQuitStep(pump, kCallAgainNow);
  outer->AddStep([pump, inner] {
    pump->Run(inner);
    return kCallAgainNow;
  });
  outer->AddAnswer(kNoDelayedWork);
  outer->QuitWhenIdle(pump);
}

ScriptedPumpDelegate::ScriptedPumpDelegate(PumpLog* log, std::string name)
    : log_(log), name_(std::move(name)) {}

ScriptedPumpDelegate::~ScriptedPumpDelegate() {
  EXPECT_EQ(open_work_items_, 0) << name_ << ": a native work item never ended";
}

void ScriptedPumpDelegate::AddStep(Step step) { steps_.push_back(std::move(step)); }

void ScriptedPumpDelegate::AddAnswer(NextWorkInfo answer) {
  steps_.push_back([answer] { return answer; });
}

void ScriptedPumpDelegate::AddDelayedAnswer(TimeSpan delay, TickTime* asked) {
  steps_.push_back([delay, asked] {
    const NextWorkInfo answer = DelayedWorkIn(delay);
    *asked = answer.recent_now;
    return answer;
  });
}

void ScriptedPumpDelegate::AddQuitStep(MessagePump* pump, NextWorkInfo answer) {
  steps_.push_back([pump, answer] {
    pump->Quit();
    return answer;
  });
}

void ScriptedPumpDelegate::QuitWhenIdle(MessagePump* pump) {
  idle_action_ = [pump] { pump->Quit(); };
}

void ScriptedPumpDelegate::Add(const char* entry) { log_->push_back(name_ + entry); }

NextWorkInfo ScriptedPumpDelegate::DoWork() {
  Add("W");
  native_work_without_do_work_ = false;
  if (next_step_ >= steps_.size()) {
    ADD_FAILURE() << name_ << ": DoWork past the end of the script";
    return kNoDelayedWork;
  }
  // The step may run a nested loop that calls DoWork again.
  const size_t step = next_step_++;
  // The index has already moved, so a nested DoWork takes the following step. A step must not add
  // steps: growing the vector could move the function that is running.
  return steps_[step]();
}

void ScriptedPumpDelegate::DoIdleWork() {
  Add("I");
  ++idle_calls_;
  if (idle_action_) idle_action_();
}

void ScriptedPumpDelegate::BeforeWait() {
  Add("BW");
  EXPECT_FALSE(native_work_without_do_work_)
      << name_ << ": native work ran without a DoWork before the wait";
  if (before_wait_action_) before_wait_action_();
}

void ScriptedPumpDelegate::BeginNativeWorkBeforeDoWork() {
  Add("N");
  native_work_without_do_work_ = true;
}

int32_t ScriptedPumpDelegate::RunDepth() { return run_depth_; }

void ScriptedPumpDelegate::OnBeginWorkItem() {
  ++open_work_items_;
  ++work_items_begun_;
}

void ScriptedPumpDelegate::OnEndWorkItem(int32_t run_depth) {
  // The depth is compared with the current one, so a test that changes it while an item is open
  // must restore it before the item ends.
  EXPECT_EQ(run_depth, run_depth_) << name_;
  --open_work_items_;
  EXPECT_GE(open_work_items_, 0) << name_ << ": a work item ended twice";
}

}  // namespace base::test
