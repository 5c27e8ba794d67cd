// MessagePumpDefault: the portable pump, which waits on an event.
//
// One Run:
//   1. remember keep_running and set it to true;
//   2. DoWork; stop when keep_running is now false; repeat at once while
//      the answer is "call again at once" (delayed_run_time 0);
//   3. DoIdleWork; stop when keep_running is now false;
//   4. wait on the event: without a limit when there is no delayed work,
//      else for delayed_run_time - recent_now (a zero or negative span only
//      tests the event); then go back to 2;
//   5. on stopping, restore the remembered keep_running.
// So a nested Run that is quit returns to the outer Run, which goes on.
// Quit clears keep_running; ScheduleWork signals the automatic-reset event,
// so a signal that arrives while the loop is busy makes the next wait
// return at once, and several signals before it still cost one pass.
//
// The event is idle-only: waiting on it opens no blocking-call scope and
// signalling it emits no flow. The loop allocates nothing and never reads
// the clock itself. ScheduleWork may be called from any thread; everything
// else on the pump's thread. The Windows pumps' delegate hooks (BeforeWait,
// BeginNativeWorkBeforeDoWork, RunDepth, OnBeginWorkItem, OnEndWorkItem)
// are never called.
#ifndef BASE_TASK_MESSAGE_PUMP_DEFAULT_H_
#define BASE_TASK_MESSAGE_PUMP_DEFAULT_H_

#include "base/synchronization/waitable_event.h"
#include "base/task/message_pump.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  MessagePumpDefault(const MessagePumpDefault&) = delete;
  MessagePumpDefault& operator=(const MessagePumpDefault&) = delete;
  ~MessagePumpDefault() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  void Quit() override;
  bool ScheduleWork() override;
  // Nothing: the loop's own wait already follows DoWork's answer.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

 private:
  bool keep_running_ = true;
  WaitableEvent event_;
};

}  // namespace base

#endif  // BASE_TASK_MESSAGE_PUMP_DEFAULT_H_
