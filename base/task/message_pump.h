// MessagePump: the piece of a thread's loop that waits and wakes up.
//
//   std::unique_ptr<MessagePump> pump = MessagePump::Create(MessagePumpType::kDefault);
//   pump->Run(&delegate);      // until delegate code calls pump->Quit()
//   ... another thread: pump->ScheduleWork();
//
// A pump owns no tasks. Run repeatedly asks its delegate (the thread
// controller) to DoWork, and DoWork answers when it wants to be called
// again (NextWorkInfo): at once (delayed_run_time 0), at a time, or only
// when woken (the largest TickTime). When the delegate has nothing to do
// right now the pump calls DoIdleWork, then waits until that time or until
// ScheduleWork wakes it. Quit makes the innermost Run return after its
// current step; Run may nest (a task run from DoWork may run a nested
// loop on the same pump).
//
// ScheduleWork is the only operation called from other threads. Run, Quit,
// ScheduleDelayedWork and every delegate call happen on the pump's thread.
// A pump is made unbound, handed to the thread controller when the thread's
// sequence manager binds, and destroyed with the controller.
//
// Wake-up timing: AdjustDelayedRunTime moves a delayed run time within its
// leeway by the process-wide wake-up settings, which are fixed here
// (earliest time for a default leeway of at most 16 ms, no alignment), so
// every delayed wake-up is asked for at its earliest time.
#ifndef BASE_TASK_MESSAGE_PUMP_H_
#define BASE_TASK_MESSAGE_PUMP_H_

#include <cstdint>
#include <memory>

#include "base/process/terminate_on_no_memory.h"
#include "base/task/message_pump_type.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

// The delegate's answer to DoWork.
struct NextWorkInfo {
  // 0: call DoWork again at once; the largest TickTime: no delayed work,
  // wait until woken; anything else: when DoWork wants to run again.
  TickTime delayed_run_time;
  // How late that wake-up may come.
  TimeSpan leeway;
  // The delegate's last clock reading (0 when it has none); a pump computes
  // its wait from it instead of reading the clock again.
  TickTime recent_now;
  // Set by the controller when it wants native work to go first; no pump
  // here reads it.
  bool yield_to_native = false;

  bool is_immediate() const { return delayed_run_time.is_null(); }
  // The remaining wait: delayed_run_time - recent_now (saturating).
  TimeSpan remaining_delay() const { return delayed_run_time - recent_now; }
};

// The process-wide values behind AdjustDelayedRunTime, fixed for the life
// of the process.
struct WakeUpSettings {
  bool use_earliest_for_short_leeway = true;
  TimeSpan default_leeway = TimeSpan::FromMilliseconds(16);
  bool align_wake_ups = false;
};
inline constexpr WakeUpSettings kWakeUpSettings{};

class MessagePump {
 public:
  // What a pump drives; implemented by the thread controller.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Runs a batch of application tasks; says when to call again.
    virtual NextWorkInfo DoWork() = 0;
    // DoWork reported no immediate work (and, for the Windows pumps, no
    // native work was found). May quit the loop or call ScheduleWork.
    virtual void DoIdleWork() = 0;
    // The Windows pumps are about to block.
    virtual void BeforeWait() = 0;
    // Native work outside DoWork (a window message, an IO completion) is
    // about to run; a pump must call DoWork before its next BeforeWait.
    virtual void BeginNativeWorkBeforeDoWork() = 0;
    // The number of active run levels, read when a native work item starts.
    virtual int32_t RunDepth() = 0;
    virtual void OnBeginWorkItem() = 0;
    // The native work item that started at `run_depth` has ended.
    virtual void OnEndWorkItem(int32_t run_depth) = 0;
  };

  // The pump for `type` (see message_pump_type.h). Type 2 is an
  // unreachable path: the process stops while "NotReachedIsFatal" is on,
  // and the answer is null otherwise.
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);

  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump() = default;

  // Runs the loop on the calling thread until Quit.
  virtual void Run(Delegate* delegate) = 0;
  // Makes the innermost Run return after its current step.
  virtual void Quit() = 0;
  // Any thread: makes the pump call DoWork soon, waking it if it waits.
  // True when a wake-up is now on its way (or already was); false when the
  // system refused to deliver one, so a waiting pump may stay asleep.
  virtual bool ScheduleWork() = 0;
  // Tells a pump whose delegate is idle about a new delayed run time.
  virtual void ScheduleDelayedWork(const NextWorkInfo& next_work_info) = 0;
  // The run time to ask the platform for, within [earliest, latest]: with
  // the fixed settings, `earliest_time`.
  virtual TickTime AdjustDelayedRunTime(TickTime earliest_time, TickTime run_time,
                                        TickTime latest_time);
  // Whether the pump itself runs application tasks inside a native nested
  // loop; the base answers false.
  virtual bool AllowApplicationTasksInNativeLoop(bool allowed);
};

// The default leeway of delayed wake-ups (16 ms).
TimeSpan GetDefaultLeeway();
// The calling thread's own leeway when it has one, else the default one.
// Threads carry none here.
TimeSpan GetLeewayForCurrentThread();

}  // namespace base

#endif  // BASE_TASK_MESSAGE_PUMP_H_
