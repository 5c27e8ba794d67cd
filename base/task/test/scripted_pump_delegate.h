// ScriptedPumpDelegate: a message pump delegate that plays a script, for
// tests of the message pumps before a thread controller exists.
//
//   test::ScriptedPumpDelegate delegate(&log);
//   delegate.AddStep([&] { pump.ScheduleWork(); return test::kNoDelayedWork; });
//   delegate.AddAnswer(test::kCallAgainNow);
//   delegate.set_idle_action([&] { pump.Quit(); });
//   pump.Run(&delegate);
//   EXPECT_EQ(log, (test::PumpLog{"W", "W", "I"}));
//
// Each DoWork runs the next step, which may act on the pump, and gives its
// answer; DoWork past the end of the script fails the test and answers "no
// delayed work". Calls are logged with the delegate's name in front: "W"
// DoWork, "I" DoIdleWork, "BW" BeforeWait, "N" BeginNativeWorkBeforeDoWork;
// tests add their own entries to the same log. The delegate also checks what
// a thread controller would: native work items end at the run depth read
// when they began, none is left open, and DoWork runs between a
// BeginNativeWorkBeforeDoWork and the next BeforeWait. A test of a pump that
// must not call some of these hooks overrides them to fail. Single-threaded:
// the pump's thread makes every call.
#ifndef BASE_TASK_TEST_SCRIPTED_PUMP_DELEGATE_H_
#define BASE_TASK_TEST_SCRIPTED_PUMP_DELEGATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/task/message_pump.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::test {

using PumpLog = std::vector<std::string>;

inline const NextWorkInfo kCallAgainNow{TickTime()};
inline const NextWorkInfo kNoDelayedWork{TickTime::Max()};

// An answer that asks for DoWork again `delay` from now (by the clock that
// TickTime::Now reads).
NextWorkInfo DelayedWorkIn(TimeSpan delay);

class ScriptedPumpDelegate;

// Scripts a nested run: `outer`'s first DoWork runs `pump` with `inner`,
// which asks to be called again once and then quits; `outer` then does work
// once more and quits at its idle step. Where Quit ends only the innermost
// run, the log reads {"W", "innerW", "innerW", "W", "I"} (`inner` named
// "inner", `outer` unnamed).
void ScriptQuitOfANestedRun(MessagePump* pump, ScriptedPumpDelegate* outer,
                            ScriptedPumpDelegate* inner);

class ScriptedPumpDelegate : public MessagePump::Delegate {
 public:
  using Step = std::function<NextWorkInfo()>;

  explicit ScriptedPumpDelegate(PumpLog* log, std::string name = "");
  ScriptedPumpDelegate(const ScriptedPumpDelegate&) = delete;
  ScriptedPumpDelegate& operator=(const ScriptedPumpDelegate&) = delete;
  // Fails the test when a native work item is still open.
  ~ScriptedPumpDelegate() override;

  void AddStep(Step step);
  void AddAnswer(NextWorkInfo answer);
  // A step that answers DelayedWorkIn(delay) and stores the time it read,
  // the answer's recent_now, in `*asked`.
  void AddDelayedAnswer(TimeSpan delay, TickTime* asked);
  // A step that quits `pump`'s innermost run and answers `answer`.
  void AddQuitStep(MessagePump* pump, NextWorkInfo answer = kNoDelayedWork);
  // Every idle step quits `pump`'s innermost run (replaces the idle action).
  void QuitWhenIdle(MessagePump* pump);
  void set_idle_action(std::function<void()> action) { idle_action_ = std::move(action); }
  void set_before_wait_action(std::function<void()> action) {
    before_wait_action_ = std::move(action);
  }
  // What RunDepth answers.
  void set_run_depth(int32_t depth) { run_depth_ = depth; }

  size_t steps_run() const { return next_step_; }
  size_t idle_calls() const { return idle_calls_; }
  size_t work_items_begun() const { return work_items_begun_; }

  // MessagePump::Delegate:
  NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeginNativeWorkBeforeDoWork() override;
  int32_t RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int32_t run_depth) override;

 private:
  void Add(const char* entry);

  PumpLog* log_;
  std::string name_;
  std::vector<Step> steps_;
  size_t next_step_ = 0;
  size_t idle_calls_ = 0;
  std::function<void()> idle_action_;
  std::function<void()> before_wait_action_;
  int32_t run_depth_ = 1;
  int32_t open_work_items_ = 0;
  size_t work_items_begun_ = 0;
  bool native_work_without_do_work_ = false;
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_SCRIPTED_PUMP_DELEGATE_H_
