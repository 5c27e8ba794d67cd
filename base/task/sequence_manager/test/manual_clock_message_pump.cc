/*
 * Simulates a pump's loop on one thread by turning waits into clock jumps. Run asks the delegate
 * for work and acts on its answer, while ScheduleWork leaves its mark in work_scheduled_, the flag
 * that keeps Run from waiting when work came in meanwhile.
 */
#include "base/task/sequence_manager/test/manual_clock_message_pump.h"

#include <utility>

#include "gtest/gtest.h"

namespace base::sequence_manager::test {

ManualClockMessagePump::ManualClockMessagePump(ManualTickClock* clock)
    : clock_(clock), wait_hook_([this](const NextWorkInfo& info) { return WaitOnClock(info); }) {}

ManualClockMessagePump::~ManualClockMessagePump() = default;

void ManualClockMessagePump::Run(Delegate* delegate) {
  // Restored at the end, so that a Quit of a nested Run does not also end the outer one.
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  while (true) {
    const NextWorkInfo info = delegate->DoWork();
    do_work_answers_.push_back(info);
    if (!keep_running_) break;
    if (info.is_immediate()) continue;

    ++do_idle_work_count_;
    delegate->DoIdleWork();
    if (!keep_running_) break;

    // A wake-up that arrived while the loop was busy ends the wait at once.
    if (work_scheduled_.exchange(false, std::memory_order_acq_rel)) continue;
    ++wait_count_;
    if (!wait_hook_(info)) break;
    // A wake-up that arrived during the wait ended it.
    work_scheduled_.store(false, std::memory_order_release);
  }
  keep_running_ = outer_keep_running;
}

void ManualClockMessagePump::Quit() { keep_running_ = false; }

bool ManualClockMessagePump::ScheduleWork() {
  schedule_work_count_.fetch_add(1, std::memory_order_acq_rel);
  work_scheduled_.store(true, std::memory_order_release);
  return true;
}

void ManualClockMessagePump::ScheduleDelayedWork(const NextWorkInfo& next_work_info) {
  ++schedule_delayed_work_count_;
  delayed_work_requests_.push_back(next_work_info);
}

bool ManualClockMessagePump::WaitOnClock(const NextWorkInfo& info) {
  if (!clock_ || info.delayed_run_time.is_max()) {
    ADD_FAILURE() << "the loop would wait for ever: nothing is due and nothing woke it";
    return false;
  }
  // The clock never goes back: with the clock at 700 and a request for 500 it stays at 700, and
  // the loop goes on at once.
  if (info.delayed_run_time > clock_->now()) clock_->SetNow(info.delayed_run_time);
  return true;
}

}  // namespace base::sequence_manager::test
