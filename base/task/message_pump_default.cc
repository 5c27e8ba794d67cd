/*
 * Alternates delegate work with waits on one event; Run and Quit share a plain flag, while
 * ScheduleWork touches only the event.
 */
#include "base/task/message_pump_default.h"

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : event_(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kNotSignaled) {
  event_.set_idle_only();
}

MessagePumpDefault::~MessagePumpDefault() = default;

void MessagePumpDefault::Run(Delegate* delegate) {
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    const NextWorkInfo next_work_info = delegate->DoWork();
    // Tested before the answer, so a Quit inside DoWork wins over a request to continue.
    if (!keep_running_) break;
    if (next_work_info.is_immediate()) continue;

    delegate->DoIdleWork();
    // Quit does not signal the event, so without this test a Quit from DoIdleWork could leave Run
    // blocked.
    if (!keep_running_) break;

    if (next_work_info.delayed_run_time.is_max()) {
      event_.Wait();
    } else {
      event_.TimedWait(next_work_info.remaining_delay());
    }
  }
  keep_running_ = outer_keep_running;
}

void MessagePumpDefault::Quit() { keep_running_ = false; }

bool MessagePumpDefault::ScheduleWork() {
  event_.Signal();
  return true;
}

void MessagePumpDefault::ScheduleDelayedWork(const NextWorkInfo& /*next_work_info*/) {}

}  // namespace base
