// Test stand-ins for driving a sequence manager and its real controller on
// the test's own thread:
//
// - ManualTickClock: a clock driven by hand, safe to read from any thread,
//   that counts its readings.
// - ManualClockMessagePump: a message pump that never blocks. It counts the
//   wake-ups and delayed wake-ups asked of it, records every answer of
//   DoWork, and where a real pump would wait it moves the clock to the
//   time DoWork asked for instead (or stops, with a test failure, when
//   nothing could ever wake it).
//
//   ManualTickClock clock;
//   auto pump = std::make_unique<ManualClockMessagePump>(&clock);
//   ManualClockMessagePump* counts = pump.get();
//   manager->BindToMessagePump(std::move(pump));
//   ... post ...
//   RunLoop run_loop;
//   run_loop.QuitWhenIdle();
//   run_loop.Run();
//   EXPECT_EQ(counts->schedule_work_count(), 1);
//
// The pump's loop: DoWork; again at once for an immediate answer; else
// DoIdleWork; then, unless a ScheduleWork arrived meanwhile, "wait": the
// wait hook decides (by default the clock moves to the asked time; an
// answer of "no delayed work" ends the loop with a failure), and a
// ScheduleWork made during the hook is taken by that wait. Quit ends the
// innermost Run after its current step; Run nests. ScheduleWork may be
// called from any thread; everything else runs on the pump's thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_CLOCK_MESSAGE_PUMP_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_CLOCK_MESSAGE_PUMP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/task/message_pump.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager::test {

class ManualTickClock : public TickSource {
 public:
  explicit ManualTickClock(TickTime now = TickTime::FromMicroseconds(1'000'000))
      : now_(now.ToMicroseconds()) {}

  TickTime NowTicks() const override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return TickTime::FromMicroseconds(now_.load(std::memory_order_acquire));
  }

  // The time without counting a reading.
  TickTime now() const { return TickTime::FromMicroseconds(now_.load(std::memory_order_acquire)); }
  void SetNow(TickTime now) { now_.store(now.ToMicroseconds(), std::memory_order_release); }
  void Advance(TimeSpan span) { SetNow(now() + span); }

  int64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
  mutable std::atomic<int64_t> reads_{0};
};

class ManualClockMessagePump : public MessagePump {
 public:
  // Decides what a wait does: true goes on looping, false ends the Run.
  using WaitHook = std::function<bool(const NextWorkInfo& info)>;

  // `clock` is the one the default wait hook moves (may be null: then
  // every wait ends the Run with a failure).
  explicit ManualClockMessagePump(ManualTickClock* clock);
  ~ManualClockMessagePump() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  void Quit() override;
  bool ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  void set_wait_hook(WaitHook wait_hook) { wait_hook_ = std::move(wait_hook); }

  int32_t schedule_work_count() const {
    return schedule_work_count_.load(std::memory_order_acquire);
  }
  int32_t schedule_delayed_work_count() const { return schedule_delayed_work_count_; }
  const std::vector<NextWorkInfo>& delayed_work_requests() const { return delayed_work_requests_; }
  // Every answer of DoWork, in order.
  const std::vector<NextWorkInfo>& do_work_answers() const { return do_work_answers_; }
  int32_t do_idle_work_count() const { return do_idle_work_count_; }
  int32_t wait_count() const { return wait_count_; }

 private:
  // The default wait: moves the clock to the asked time.
  bool WaitOnClock(const NextWorkInfo& info);

  ManualTickClock* const clock_;
  WaitHook wait_hook_;
  bool keep_running_ = true;
  std::atomic<bool> work_scheduled_{false};
  std::atomic<int32_t> schedule_work_count_{0};
  int32_t schedule_delayed_work_count_ = 0;
  std::vector<NextWorkInfo> delayed_work_requests_;
  std::vector<NextWorkInfo> do_work_answers_;
  int32_t do_idle_work_count_ = 0;
  int32_t wait_count_ = 0;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_CLOCK_MESSAGE_PUMP_H_
