// RunLevelTracker: what a thread controller knows about the activity of its
// thread, kept as a stack of run levels.
//
// There is one RunLevel per active run loop and one per work item that
// started while another work item was running (a native nested loop). Each
// level is idle (0), selecting the next task (1) or running a work item (2);
// the last level is the current one, and the number of levels is the
// pump's run depth. The controller reports its steps:
//
//   LazyNow lazy_now(tick_clock);
//   tracker.OnRunLoopStarted(RunLevelTracker::State::kSelectingNextTask, &lazy_now);
//   ... per task:  OnWorkStarted(&now); depth = num_run_levels(); ...
//                  OnWorkEnded(&now, depth);
//   ... going idle: OnIdle(&now);
//   tracker.OnRunLoopEnded();
//
// A level that changes between idle and active (selecting or running):
//   - begins or ends the trace slice "ThreadController active" (category
//     "base") at the time of the step's LazyNow; with "wakeup.flow" on, the
//     begin ends the flow that RecordScheduleWork started, whose id is the
//     tracker's address mixed with the tracing layer's per-process value;
//   - sets (with a count that grows each time) or removes the thread's
//     profiler metadata "ThreadController active";
//   - when it becomes active and the thread CPU clock is supported, draws
//     with probability 0.001 whether its active interval is measured. A
//     measured interval records, when it ends, its wall time, its time on
//     and off the CPU and its on-CPU percentage, and the idle time that
//     follows it is recorded when the level next becomes active. The
//     histograms are "Scheduling.ThreadController." + {"IdleDuration",
//     "ActiveIntervalDuration", "ActiveIntervalOffCpuDuration",
//     "ActiveIntervalOnCpuDuration", "ActiveIntervalOnCpuPercentage"} + "."
//     + {"Any", "Short" (below 1 ms), "Medium" (1 ms to below 100 ms)} +
//     ".Other"; an interval of 100 ms or more records only "Any".
// Moving between selecting and running changes nothing but the state.
//
// The becoming-active step always reads its LazyNow, so the step that
// starts work after a wake-up holds a time; the becoming-idle step reads
// it only when it traces or ends a measured interval.
//
// A popped level (and, at the tracker's destruction, every level left,
// innermost first) goes idle as above when it was active; a popped nested
// level then sets the metadata again, since the enclosing level is still
// active.
//
// Threading: everything runs on the controller's bound thread, except
// RecordScheduleWork, which any thread may call; it only writes a trace
// event and reads the tracker's address and the thread-binding record.
// The clock must outlive the tracker (or be replaced by SetTickClock).
#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/metrics/sub_sampler.h"
#include "base/profiler/profiler_metadata_item.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/time/thread_cpu_time.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"

namespace base::sequence_manager {

class RunLevelTracker {
 public:
  enum class State : int32_t {
    kIdle = 0,
    kSelectingNextTask = 1,
    kRunningWorkItem = 2,
  };

  // The share of active intervals that are measured.
  static constexpr double kMetricsSampleProbability = 0.001;

  // `associated_thread` is the controller's thread-binding record and
  // `tick_clock` its clock (the one OnRunLoopEnded and the destructor read).
  RunLevelTracker(RefPtr<AssociatedThreadId> associated_thread, const TickSource* tick_clock);
  RunLevelTracker(const RunLevelTracker&) = delete;
  RunLevelTracker& operator=(const RunLevelTracker&) = delete;
  ~RunLevelTracker();

  // Follows the controller's clock when the controller's changes.
  void SetTickClock(const TickSource* tick_clock);

  // Pushes a level (nested when one existed) and moves it to
  // `initial_state`.
  void OnRunLoopStarted(State initial_state, LazyNow* lazy_now);
  // Pops the current level at the time of a fresh LazyNow on the clock.
  // Stops the process when there is none.
  void OnRunLoopEnded();
  // A work item starts: the current level runs it, or, when the current
  // level already runs one, a nested level is pushed for it. Nothing
  // without levels.
  void OnWorkStarted(LazyNow* lazy_now);
  // An application task was selected; phase accounting needs an attached
  // phase histogram, and none is attached, so this does nothing.
  void OnApplicationTaskSelected(TickTime queue_time, LazyNow* lazy_now);
  // The work item that started at `run_depth` ended: a level pushed during
  // it is popped, then the current level selects the next task. Nothing
  // without levels.
  void OnWorkEnded(LazyNow* lazy_now, int32_t run_depth);
  // The current level goes idle. Nothing without levels.
  void OnIdle(LazyNow* lazy_now);

  // Any thread: the instant event "ScheduleWorkToSelf" on the bound thread,
  // elsewhere "ScheduleWork" starting the wake-up flow (both "wakeup.flow").
  void RecordScheduleWork();

  // The pump's run depth.
  size_t num_run_levels() const { return run_levels_.size(); }

  // The current level's state; kIdle without levels.
  State current_state() const;

  // The flow id of this tracker's wake-ups.
  uint64_t wake_up_flow_id() const;

 private:
  class RunLevel {
   public:
    RunLevel(State initial_state, bool nested, RunLevelTracker* outer, LazyNow* lazy_now);
    // Carries every field over; the source is then inert.
    RunLevel(RunLevel&& other) noexcept;
    RunLevel& operator=(RunLevel&&) = delete;
    RunLevel(const RunLevel&) = delete;
    RunLevel& operator=(const RunLevel&) = delete;
    // Goes idle at `exit_lazy_now` when active, then sets the metadata
    // again when nested. Nothing for a moved-from level.
    ~RunLevel();

    void UpdateState(State new_state, LazyNow* lazy_now);
    void set_exit_lazy_now(LazyNow* lazy_now) { exit_lazy_now_ = lazy_now; }
    State state() const { return state_; }

   private:
    static bool IsActive(State state) { return state != State::kIdle; }

    void BecomeActive(LazyNow* lazy_now);
    void BecomeIdle(LazyNow* lazy_now);
    void StartMetricsInterval(TickTime now);
    void EndMetricsInterval(TickTime now);
    void SetMetadata();

    TickTime idle_start_;
    TickTime interval_start_;
    ThreadCpuTime interval_start_cpu_;
    SubSampler sampler_;
    State state_ = State::kIdle;
    bool nested_;
    GuardedPtr<RunLevelTracker> outer_;
    GuardedPtr<LazyNow> exit_lazy_now_;
    ProfilerMetadataItem active_metadata_;
    int64_t metadata_count_ = 0;
    // The tracing instances that received the begin of the open slice.
    uint8_t trace_instances_ = 0;
    bool moved_from_ = false;
  };

  // The last part of every histogram name.
  std::string_view ThreadPart() const;
  // `sample` into the "Any" histogram of `name` and, by `duration`, into
  // its "Short" or "Medium" one.
  void LogTime(std::string_view name, TimeSpan sample, TimeSpan duration) const;
  void LogPercentage(std::string_view name, int32_t percentage, TimeSpan duration) const;
  // Pops the current level with `lazy_now` as its exit time.
  void PopLevel(LazyNow* lazy_now);

  // Empty in this system, so histograms end in "Other".
  const std::string thread_name_;
  std::vector<RunLevel> run_levels_;
  RefPtr<AssociatedThreadId> associated_thread_;
  GuardedPtr<const TickSource> tick_clock_;
};

namespace internal {

// The thread CPU clock of the run-level metrics. Tests may install their
// own (null restores ThreadCpuTime's), with no tracker in use at the time.
struct RunLevelCpuClock {
  bool (*is_supported)();
  ThreadCpuTime (*now)();
};
void SetRunLevelCpuClockForTesting(const RunLevelCpuClock* clock);

// The on-CPU share of an interval in percent: on * 100 / wall, saturating,
// and 100 for an interval of length 0.
int32_t OnCpuPercentage(TimeSpan on, TimeSpan wall);

}  // namespace internal

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
