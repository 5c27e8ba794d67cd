/*
 * Tracks, for one thread, a stack of run levels, one for each run loop or work item nested inside
 * another, and whether each is active or idle. A change between the two opens or closes a trace
 * slice and profiler metadata, and for a sampled share of active periods measures wall and CPU
 * time into histograms. The run-loop and work callbacks act on the innermost level only. A level
 * reports its end from its destructor, so it must be removed through PopLevel, which first
 * supplies the exit time.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/string_concat.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

constexpr char kActiveSliceName[] = "ThreadController active";
constexpr char kActiveMetadataName[] = "ThreadController active";

// Base names: LogTime and LogPercentage append a duration class and the thread part, giving for
// example "Scheduling.ThreadController.IdleDuration.Any.Other".
constexpr char kIdleDuration[] = "Scheduling.ThreadController.IdleDuration";
constexpr char kActiveIntervalDuration[] = "Scheduling.ThreadController.ActiveIntervalDuration";
constexpr char kActiveIntervalOffCpuDuration[] =
    "Scheduling.ThreadController.ActiveIntervalOffCpuDuration";
constexpr char kActiveIntervalOnCpuDuration[] =
    "Scheduling.ThreadController.ActiveIntervalOnCpuDuration";
constexpr char kActiveIntervalOnCpuPercentage[] =
    "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage";

// Upper bounds (exclusive) of the "Short" and "Medium" duration classes.
constexpr TimeSpan kShortLimit = TimeSpan::FromMicroseconds(1000);
// Samples from periods of 100 ms or longer go to the "Any" histogram alone.
constexpr TimeSpan kMediumLimit = TimeSpan::FromMicroseconds(100000);

bool RealCpuClockIsSupported() { return ThreadCpuTime::IsSupported(); }
ThreadCpuTime RealCpuClockNow() { return ThreadCpuTime::Now(); }

// Constant initialization makes the pointers usable before any dynamic initializer runs; being
// atomic, they can be swapped while other threads load them.
constinit std::atomic<bool (*)()> g_cpu_clock_is_supported{&RealCpuClockIsSupported};
constinit std::atomic<ThreadCpuTime (*)()> g_cpu_clock_now{&RealCpuClockNow};

bool CpuClockIsSupported() { return g_cpu_clock_is_supported.load(std::memory_order_relaxed)(); }
ThreadCpuTime CpuClockNow() { return g_cpu_clock_now.load(std::memory_order_relaxed)(); }

}  // namespace

namespace internal {

// Null restores the real clock. The function pointers are copied out, so the struct itself need
// not outlive the call.
void SetRunLevelCpuClockForTesting(const RunLevelCpuClock* clock) {
  g_cpu_clock_is_supported.store(clock ? clock->is_supported : &RealCpuClockIsSupported,
                                 std::memory_order_relaxed);
  g_cpu_clock_now.store(clock ? clock->now : &RealCpuClockNow, std::memory_order_relaxed);
}

// Truncated share of wall time: 250 of 1000 microseconds gives 25, and 1 of 3 gives 33. A
// zero-length interval counts as 100, which also avoids dividing by zero.
int32_t OnCpuPercentage(TimeSpan on, TimeSpan wall) {
  const int64_t wall_us = wall.InMicroseconds();
  if (wall_us == 0) return 100;
  // Wide enough that the product cannot overflow.
  const __int128 percentage = static_cast<__int128>(on.InMicroseconds()) * 100 / wall_us;
  // Clamped first, because the narrowing cast would otherwise drop the high bits.
  if (percentage > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (percentage < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(percentage);
}

}  // namespace internal

// RunLevelTracker::RunLevel -------------------------------------------------

RunLevelTracker::RunLevel::RunLevel(State initial_state, bool nested, RunLevelTracker* outer,
                                    LazyNow* lazy_now)
    : nested_(nested),
      outer_(outer),
      active_metadata_(kActiveMetadataName, ProfilerMetadataScope::kCurrentThread) {
  // Uses the same path as later changes, so a level that starts out active opens its slice and
  // interval here.
  UpdateState(initial_state, lazy_now);
}

RunLevelTracker::RunLevel::RunLevel(RunLevel&& other) noexcept
    : idle_start_(other.idle_start_),
      interval_start_(other.interval_start_),
      interval_start_cpu_(other.interval_start_cpu_),
      sampler_(other.sampler_),
      state_(other.state_),
      nested_(other.nested_),
      outer_(other.outer_),
      exit_lazy_now_(other.exit_lazy_now_),
      active_metadata_(other.active_metadata_),
      metadata_count_(other.metadata_count_),
      trace_instances_(other.trace_instances_),
      moved_from_(other.moved_from_) {
  // The new object now owns the open slice and interval; without the flag the source's destructor
  // would end them a second time.
  other.moved_from_ = true;
}

RunLevelTracker::RunLevel::~RunLevel() {
  if (moved_from_) return;
  // The tracker names the exit time before every pop.
  CHECK(exit_lazy_now_ != nullptr);
  // Closes what is still open if the level was active; for a level already idle this does nothing.
  UpdateState(State::kIdle, exit_lazy_now_.get());
  // Must follow UpdateState, because BecomeIdle removes the metadata. Setting it again keeps the
  // thread marked when control returns to the enclosing level.
  if (nested_) SetMetadata();
}

void RunLevelTracker::RunLevel::UpdateState(State new_state, LazyNow* lazy_now) {
  const bool was_active = IsActive(state_);
  state_ = new_state;
  const bool is_active = IsActive(new_state);
  // A move between two states that IsActive rates alike changes state_ only: the clock is not read
  // and slice and interval stay open.
  if (was_active == is_active) return;
  if (is_active) {
    BecomeActive(lazy_now);
  } else {
    BecomeIdle(lazy_now);
  }
}

void RunLevelTracker::RunLevel::BecomeActive(LazyNow* lazy_now) {
  // One reading serves both the interval and the slice, so their start times agree.
  const TickTime now = lazy_now->Now();
  StartMetricsInterval(now);

  if (const uint8_t instances = TRACE_EVENT_CATEGORY_INSTANCES("base")) {
    const bool with_flow = TRACE_EVENT_CATEGORY_ENABLED("wakeup.flow");
    const uint64_t flow_id = outer_->wake_up_flow_id();
    // The returned mask is kept so that BecomeIdle sends the end event to the instances that got
    // the begin, even if tracing is switched on or off in between.
    trace_instances_ = trace_event::internal::EmitEvent(
        instances, TRACE_CATEGORY("base"), kActiveSliceName,
        trace_event::EventType::kSliceBegin, trace_event::ToTraceTimestamp(now),
        [&](trace_event::EventContext& context) {
          // This is the id RecordScheduleWork starts a flow with, which links a wake-up from
          // another thread to the slice it caused.
          if (with_flow) context.AddTerminatingFlow(flow_id);
        });
  }

  SetMetadata();
}

void RunLevelTracker::RunLevel::BecomeIdle(LazyNow* lazy_now) {
  active_metadata_.Remove();

  // Set only for sampled periods. The clock is asked only here and for an open slice, so an idle
  // change that needs neither costs no reading.
  if (!interval_start_.is_null()) EndMetricsInterval(lazy_now->Now());

  if (trace_instances_) {
    trace_event::internal::EmitEvent(trace_instances_, TRACE_CATEGORY("base"), nullptr,
                                     trace_event::EventType::kSliceEnd,
                                     trace_event::ToTraceTimestamp(lazy_now->Now()));
    // Cleared so that a later active period that emitted no begin does not emit an end.
    trace_instances_ = 0;
  }
}

void RunLevelTracker::RunLevel::StartMetricsInterval(TickTime now) {
  CHECK(interval_start_.is_null() && interval_start_cpu_.is_null())
      << "an active interval started while one was being measured";
  // idle_start_ is set only by EndMetricsInterval, so idle time is logged only after a measured
  // period. It is logged even if the period starting now is not sampled.
  if (!idle_start_.is_null()) {
    const TimeSpan idle = now - idle_start_;
    outer_->LogTime(kIdleDuration, idle, idle);
    idle_start_ = TickTime();
  }
  if (!CpuClockIsSupported()) return;
  if (!sampler_.DrawWithProbability(kMetricsSampleProbability)) return;
  // A non-null start is also the mark that this period is being measured, so both early returns
  // above must leave it null.
  interval_start_ = now;
  interval_start_cpu_ = CpuClockNow();
}

void RunLevelTracker::RunLevel::EndMetricsInterval(TickTime now) {
  const TimeSpan wall = now - interval_start_;
  const TimeSpan cpu = CpuClockNow() - interval_start_cpu_;
  // The two clocks can disagree slightly. With wall 1000 and CPU 1005 microseconds, on is 1000 and
  // off 0 instead of -5; with CPU 400 they are 400 and 600, and the percentage is 40.
  const TimeSpan on = std::min(wall, cpu);
  const TimeSpan off = wall - on;
  outer_->LogTime(kActiveIntervalDuration, wall, wall);
  // Every sample is classed by the wall time, so one interval's values land in the same duration
  // class.
  outer_->LogTime(kActiveIntervalOffCpuDuration, off, wall);
  outer_->LogTime(kActiveIntervalOnCpuDuration, on, wall);
  outer_->LogPercentage(kActiveIntervalOnCpuPercentage, internal::OnCpuPercentage(on, wall),
                        wall);
  // Both starts must be cleared, or the CHECK in StartMetricsInterval fails at the next active
  // period.
  interval_start_ = TickTime();
  interval_start_cpu_ = ThreadCpuTime();
  idle_start_ = now;
}

void RunLevelTracker::RunLevel::SetMetadata() {
  // A new value for each setting lets samples of separate active periods of a level be told apart.
  ++metadata_count_;
  active_metadata_.Set(metadata_count_);
}

// RunLevelTracker -----------------------------------------------------------

RunLevelTracker::RunLevelTracker(RefPtr<AssociatedThreadId> associated_thread,
                                 const TickSource* tick_clock)
    : associated_thread_(std::move(associated_thread)), tick_clock_(tick_clock) {}

RunLevelTracker::~RunLevelTracker() {
  // Levels are normally all popped by now; any left go idle innermost first,
  // at one reading of the clock taken only if one of them needs it.
  if (run_levels_.empty()) return;
  // The levels have to go through PopLevel: a level destroyed without an exit time fails the CHECK
  // in its destructor.
  LazyNow lazy_now(tick_clock_.get());
  while (!run_levels_.empty()) PopLevel(&lazy_now);
}

// Matters only for OnRunLoopEnded and the destructor, which build their own LazyNow; the other
// callbacks use the caller's.
void RunLevelTracker::SetTickClock(const TickSource* tick_clock) { tick_clock_ = tick_clock; }

void RunLevelTracker::OnRunLoopStarted(State initial_state, LazyNow* lazy_now) {
  // Read before the level is added: the outermost loop is the one that finds the stack empty.
  const bool nested = !run_levels_.empty();
  run_levels_.emplace_back(initial_state, nested, this, lazy_now);
}

void RunLevelTracker::OnRunLoopEnded() {
  CHECK(!run_levels_.empty()) << "a run loop ended with no run level";
  LazyNow lazy_now(tick_clock_.get());
  PopLevel(&lazy_now);
}

void RunLevelTracker::OnWorkStarted(LazyNow* lazy_now) {
  if (run_levels_.empty()) return;
  if (run_levels_.back().state() == State::kRunningWorkItem) {
    // A work item inside a running one: a native nested loop.
    run_levels_.emplace_back(State::kRunningWorkItem, /*nested=*/true, this, lazy_now);
    return;
  }
  run_levels_.back().UpdateState(State::kRunningWorkItem, lazy_now);
}

void RunLevelTracker::OnApplicationTaskSelected(TickTime, LazyNow*) {}

void RunLevelTracker::OnWorkEnded(LazyNow* lazy_now, int32_t run_depth) {
  if (run_levels_.empty()) return;
  // With two levels and a run_depth of 1, the top level is popped and the one below goes on
  // selecting; with one level nothing is popped. The signed comparison keeps a negative depth from
  // turning into a huge unsigned number.
  if (static_cast<int64_t>(run_levels_.size()) > run_depth) {
    PopLevel(lazy_now);
    if (run_levels_.empty()) return;
  }
  run_levels_.back().UpdateState(State::kSelectingNextTask, lazy_now);
}

void RunLevelTracker::OnIdle(LazyNow* lazy_now) {
  if (run_levels_.empty()) return;
  // Only the innermost level goes idle; the levels around it keep their state.
  run_levels_.back().UpdateState(State::kIdle, lazy_now);
}

void RunLevelTracker::RecordScheduleWork() {
  // The thread ids themselves: IsBoundToCurrentThread would stop the process
  // while another thread runs a task of this sequence synchronously, just
  // to choose an event name.
  if (associated_thread_->thread_id() == ::GetCurrentThreadId()) {
    TRACE_EVENT_INSTANT("wakeup.flow", "ScheduleWorkToSelf");
    return;
  }
  // Derived from the tracker's address alone, so a scheduling thread can compute it without
  // reading the run levels.
  const uint64_t flow_id = wake_up_flow_id();
  TRACE_EVENT_INSTANT_FLOW_BEGIN("wakeup.flow", "ScheduleWork", flow_id);
}

RunLevelTracker::State RunLevelTracker::current_state() const {
  return run_levels_.empty() ? State::kIdle : run_levels_.back().state();
}

uint64_t RunLevelTracker::wake_up_flow_id() const {
  return trace_event::FlowIdForPointer(this);
}

std::string_view RunLevelTracker::ThreadPart() const {
  // The view points into thread_name_ and holds only until that string changes.
  return thread_name_.empty() ? std::string_view("Other") : std::string_view(thread_name_);
}

// The sample is the value recorded; the duration only picks the class. A sample of 250
// microseconds from a 40 ms period goes to "Any" and "Medium". A duration of exactly 1 ms is
// already "Medium".
void RunLevelTracker::LogTime(std::string_view name, TimeSpan sample, TimeSpan duration) const {
  RecordTimesHistogram(ConcatStrings({name, ".", "Any", ".", ThreadPart()}), sample);
  if (duration < kShortLimit) {
    RecordMicrosecondsHistogram(ConcatStrings({name, ".", "Short", ".", ThreadPart()}), sample,
                                1, 1000, 100);
  } else if (duration < kMediumLimit) {
    RecordCustomTimesHistogram(ConcatStrings({name, ".", "Medium", ".", ThreadPart()}), sample,
                               TimeSpan::FromMilliseconds(1), TimeSpan::FromMilliseconds(100),
                               100);
  }
}

void RunLevelTracker::LogPercentage(std::string_view name, int32_t percentage,
                                    TimeSpan duration) const {
  RecordPercentageHistogram(ConcatStrings({name, ".", "Any", ".", ThreadPart()}), percentage);
  if (duration < kShortLimit) {
    RecordPercentageHistogram(ConcatStrings({name, ".", "Short", ".", ThreadPart()}), percentage);
  } else if (duration < kMediumLimit) {
    RecordPercentageHistogram(ConcatStrings({name, ".", "Medium", ".", ThreadPart()}), percentage);
  }
}

void RunLevelTracker::PopLevel(LazyNow* lazy_now) {
  // The level keeps this pointer and reads it while pop_back destroys it, so the order matters and
  // lazy_now must live until the pop is done.
  run_levels_.back().set_exit_lazy_now(lazy_now);
  run_levels_.pop_back();
}

}  // namespace base::sequence_manager
