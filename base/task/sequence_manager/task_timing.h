// TaskTiming: the wall-clock and thread-CPU times of one task run, recorded
// by the sequence manager around the run and handed to the task queue's
// started and completed handlers.
//
//   TaskTiming timing(/*has_wall_time=*/true, /*has_thread_time=*/false);
//   timing.RecordTaskStart(&lazy_now);
//   ... the task runs ...
//   timing.RecordTaskEnd(&lazy_now);
//   TimeSpan took = timing.wall_duration();
//
// States: not started (0) -> running (1) -> finished (2); a second end does
// nothing. Wall times come from the LazyNow given, thread times from
// ThreadCpuTime::Now, each only when asked for at construction. A plain
// value of the running thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_

#include <cstdint>

#include "base/task/lazy_now.h"
#include "base/time/thread_cpu_time.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

class TaskTiming {
 public:
  enum class State : int32_t {
    kNotStarted = 0,
    kRunning = 1,
    kFinished = 2,
  };

  TaskTiming(bool has_wall_time, bool has_thread_time)
      : has_wall_time_(has_wall_time), has_thread_time_(has_thread_time) {}

  void RecordTaskStart(LazyNow* now) {
    state_ = State::kRunning;
    if (has_wall_time_) start_time_ = now->Now();
    if (has_thread_time_) start_thread_time_ = ThreadCpuTime::Now();
  }
  void RecordTaskEnd(LazyNow* now) {
    if (state_ == State::kFinished) return;
    state_ = State::kFinished;
    if (has_wall_time_) end_time_ = now->Now();
    if (has_thread_time_) end_thread_time_ = ThreadCpuTime::Now();
  }

  State state() const { return state_; }
  bool has_wall_time() const { return has_wall_time_; }
  bool has_thread_time() const { return has_thread_time_; }
  TickTime start_time() const { return start_time_; }
  TickTime end_time() const { return end_time_; }
  ThreadCpuTime start_thread_time() const { return start_thread_time_; }
  ThreadCpuTime end_thread_time() const { return end_thread_time_; }
  // end - start, saturating.
  TimeSpan wall_duration() const { return end_time_ - start_time_; }

 private:
  State state_ = State::kNotStarted;
  bool has_wall_time_;
  bool has_thread_time_;
  TickTime start_time_;
  TickTime end_time_;
  ThreadCpuTime start_thread_time_;
  ThreadCpuTime end_thread_time_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_
