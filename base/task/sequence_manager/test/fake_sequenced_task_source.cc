/*
 * Feeds a thread controller from simple in-memory lists and records how it behaves. A post goes
 * through Runner to PostImmediate or PostTaskAt, which number the task, store it under the
 * source's lock and then wake the controller. SelectNextTask moves a task from the ready list to
 * the executing stack and lends out a reference, which ends at the matching DidRunTask. The
 * message pump half wraps a real pump and slips a recording delegate between it and the
 * controller, so both directions of traffic can be inspected.
 */
#include "base/task/sequence_manager/test/fake_sequenced_task_source.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/test/stub_task_runner.h"

namespace base::sequence_manager::test {

// FakeSequencedTaskSource::Runner ----------------------------------------------

// Cancelable posts are refused (the stub's empty handle).
class FakeSequencedTaskSource::Runner
    : public base::test::StubTaskRunner<SingleThreadTaskRunner> {
 public:
  explicit Runner(FakeSequencedTaskSource* source) : source_(source) {}

  // Posts from here on are refused; waits for the posts in flight.
  void Detach() {
    // Each post holds this lock from its null check to its end, so acquiring it here means no post
    // is still using the source.
    AutoLock lock(lock_);
    source_ = nullptr;
  }

  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                       TimeSpan delay) override {
    return Post(from_here, std::move(task), delay, /*nestable=*/true);
  }
  bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                  TimeSpan delay) override {
    return Post(from_here, std::move(task), delay, /*nestable=*/false);
  }
  bool PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                         TickTime delayed_run_time, DelayPolicy delay_policy) override {
    AutoLock lock(lock_);
    if (!source_) return false;
    // A null run time means "as soon as possible" and takes the immediate path. A time already
    // past still goes through the delayed list.
    if (delayed_run_time.is_null()) {
      source_->PostImmediate(MakeImmediateTask(from_here, std::move(task), true));
    } else {
      source_->PostTaskAt(std::move(task), delayed_run_time, delay_policy);
    }
    return true;
  }
  // Never runs the task inline, even on the bound thread.
  bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) override {
    return PostTask(from_here, std::move(task));
  }
  bool RunsTasksInCurrentSequence() const override { return BelongsToCurrentThread(); }
  bool DeleteOrReleaseSoon(const SourceLocation& from_here, void (*deleter)(const void*),
                           const void* object) override {
    // Deletion is an ordinary post, so it keeps its place among the other tasks. If the post is
    // refused, the deleter does not run and the caller gets false.
    return PostTask(from_here, BindOnce(deleter, object));
  }
  bool BelongsToCurrentThread() const override {
    AutoLock lock(lock_);
    // After Detach the answer is false on every thread, the bound one included.
    return source_ && source_->controller_->RunsTasksInCurrentSequence();
  }

 private:
  // Private because the runner is reference counted: callers may still hold it after the source is
  // gone.
  ~Runner() override = default;

  bool Post(const SourceLocation& from_here, OnceClosure task, TimeSpan delay, bool nestable) {
    AutoLock lock(lock_);
    if (!source_) return false;
    // Zero and negative delays count as immediate. With the clock at 1000 microseconds, a delay of
    // 0 or -5 goes to the ready list, while 5 becomes a delayed task for 1005.
    if (delay <= TimeSpan()) {
      source_->PostImmediate(MakeImmediateTask(from_here, std::move(task), nestable));
    } else {
      source_->PostTaskAt(std::move(task), source_->clock_->NowTicks() + delay,
                          DelayPolicy::kFlexibleNoSooner);
    }
    return true;
  }

  static Task MakeImmediateTask(const SourceLocation& from_here, OnceClosure task,
                                bool nestable) {
    // The enqueue order stays unset here; PostImmediate assigns it under the source's lock.
    return Task(PostedTask(nullptr, std::move(task), from_here, TimeSpan(), nestable),
                EnqueueOrder());
  }

  // Taken before the source's own lock, and held while the controller is notified. Controller
  // calls made during a post must not come back into this runner, since the lock is not recursive.
  mutable Lock lock_;
  GuardedPtr<FakeSequencedTaskSource> source_ GUARDED_BY(lock_);
};

// FakeSequencedTaskSource ------------------------------------------------------

FakeSequencedTaskSource::FakeSequencedTaskSource(ThreadController* controller,
                                                 const TickSource* clock)
    : controller_(controller), clock_(clock), runner_(new Runner(this)), task_runner_(runner_) {
  controller_->SetSequencedTaskSource(this);
}

// Detaching in the body, before members are destroyed, lets a post in flight finish while the
// lists and their lock still exist.
FakeSequencedTaskSource::~FakeSequencedTaskSource() { runner_->Detach(); }

void FakeSequencedTaskSource::PostImmediate(Task task) {
  {
    AutoLock lock(lock_);
    // Numbering and insertion share one lock hold, so ready tasks posted by racing threads are
    // queued in number order. Delayed posts draw from the same counter: the first post gets 2, the
    // next 3, whatever their kinds.
    const uint64_t order = next_sequence_order_++;
    task.sequence_num = static_cast<int32_t>(order);
    task.enqueue_order = EnqueueOrder::FromIntForTesting(order);
    // Must come before the push, which moves the task away.
    controller_->WillQueueTask(&task);
    ready_.push_back(std::move(task));
  }
  // Called after the lock is released, so a bound thread that wakes at once can enter
  // SelectNextTask without blocking, and it finds the task already queued.
  controller_->ScheduleWork();
}

void FakeSequencedTaskSource::PostTaskAt(OnceClosure task, TickTime run_time, DelayPolicy policy,
                                         TimeSpan leeway, WakeUpResolution resolution) {
  std::optional<WakeUp> next;
  {
    AutoLock lock(lock_);
    const uint64_t order = next_sequence_order_++;
    Task delayed(PostedTask(nullptr, std::move(task), FROM_HERE, run_time, policy),
                 EnqueueOrder::FromIntForTesting(order), EnqueueOrder(), TickTime(), resolution,
                 leeway);
    controller_->WillQueueTask(&delayed);
    // upper_bound places the new task after those with the same run time, which keeps equal times
    // in posting order. Adding 20 to 10, 20, 30 puts it at index 2, behind the older 20.
    auto position = std::upper_bound(
        delayed_.begin(), delayed_.end(), run_time,
        [](TickTime time, const Task& other) { return time < other.delayed_run_time; });
    delayed_.insert(position, std::move(delayed));
    // This is the earliest wake-up of the whole list, not necessarily the new task's: adding 30
    // while 10 waits still reports 10. It is copied out so the controller can be called without
    // the lock.
    next = NextDelayedWakeUp();
  }
  if (!controller_->RunsTasksInCurrentSequence()) {
    // Another thread: the bound thread recomputes its wake-up in DoWork.
    controller_->ScheduleWork();
    return;
  }
  LazyNow lazy_now(clock_.get());
  // If the earliest task can already run, a timer would be pointless, so work is requested
  // directly.
  if (next && lazy_now.Now() >= next->earliest_time()) {
    controller_->ScheduleWork();
  } else {
    controller_->SetNextDelayedDoWork(&lazy_now, next);
  }
}

void FakeSequencedTaskSource::SetRunTaskSynchronouslyAllowed(bool allowed) {
  run_synchronously_allowed.push_back(allowed);
}

std::optional<SelectedTask> FakeSequencedTaskSource::SelectNextTask(LazyNow& lazy_now,
                                                                    SelectTaskOption option) {
  ++select_calls;
  select_options.push_back(option);
  AutoLock lock(lock_);
  // Skipping delayed tasks only stops this move. A delayed task that an earlier call already put
  // in the ready list is still handed out.
  if (option == SelectTaskOption::kDefault) MoveDueDelayedTasks(lazy_now);
  while (!ready_.empty()) {
    Task task = std::move(ready_.front());
    ready_.pop_front();
    // A nested loop must not run this task, so the search goes on to the next. At depth 1, with
    // non-nestable A ahead of nestable B, A is set aside and B is selected.
    if (!task.nestable && nesting_depth > 0) {
      deferred_.push_back(std::move(task));
      continue;
    }
    // Each task gets its own heap allocation because SelectedTask refers to it. A nested loop can
    // grow the vector while the outer task is still running, and that must not move the task.
    executing_.push_back(std::make_unique<Task>(std::move(task)));
    ++selected_tasks;
    return SelectedTask(*executing_.back(), TaskExecutionTraceLogger(), 0, 1);
  }
  return std::nullopt;
}

void FakeSequencedTaskSource::DidRunTask(LazyNow& /*lazy_now*/) {
  ++did_run_calls;
  CHECK(!executing_.empty()) << "DidRunTask without a selected task";
  // Nested tasks finish innermost first, so the last entry is the one that just ran. References
  // from its SelectedTask are dead after this.
  executing_.pop_back();
}

std::optional<WakeUp> FakeSequencedTaskSource::GetPendingWakeUp(LazyNow& lazy_now,
                                                                SelectTaskOption option) {
  ++pending_wake_up_calls;
  AutoLock lock(lock_);
  for (const Task& task : ready_) {
    // Only a task that SelectNextTask would hand out at this depth counts as immediate work.
    // Reporting a non-nestable one inside a nested loop would promise work that selection then
    // withholds.
    if (task.nestable || nesting_depth == 0) return WakeUp();
  }
  if (option == SelectTaskOption::kSkipDelayedTask) return std::nullopt;
  std::optional<WakeUp> next = NextDelayedWakeUp();
  if (!next) return std::nullopt;
  // Overdue work runs now.
  if (lazy_now.Now() >= next->earliest_time()) return WakeUp();
  return next;
}

bool FakeSequencedTaskSource::HasPendingHighResolutionTasks() {
  AutoLock lock(lock_);
  const std::optional<WakeUp> next = NextDelayedWakeUp();
  return next && next->delay_policy == DelayPolicy::kPrecise;
}

void FakeSequencedTaskSource::OnBeginWork() { ++begin_work_calls; }

bool FakeSequencedTaskSource::OnIdle() {
  ++idle_calls;
  // Runs before the counter is read, so the callback can raise more_work_on_idle and change this
  // very answer. With the counter at 2, three calls answer true, true, false.
  if (!on_idle.is_null()) on_idle.Run();
  if (more_work_on_idle > 0) {
    --more_work_on_idle;
    return true;
  }
  return false;
}

void FakeSequencedTaskSource::MaybeEmitTaskDetails(trace_event::EventContext& /*context*/,
                                                   const SelectedTask& /*selected_task*/) {}

void FakeSequencedTaskSource::OnBeginNestedRunLoop() {
  ++begin_nested_calls;
  ++nesting_depth;
}

void FakeSequencedTaskSource::OnExitNestedRunLoop() {
  ++exit_nested_calls;
  --nesting_depth;
  // Leaving an inner level of several changes nothing, since set-aside tasks may run only at depth
  // 0.
  if (nesting_depth > 0) return;
  // Back at the top: the set-aside tasks go first, in the order they came.
  AutoLock lock(lock_);
  // Walking backwards while pushing to the front keeps the order: with A, B set aside and C ready,
  // B goes in first, then A, giving A, B, C.
  for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) {
    ready_.push_front(std::move(*it));
  }
  deferred_.clear();
}

size_t FakeSequencedTaskSource::pending_task_count() {
  AutoLock lock(lock_);
  return ready_.size() + delayed_.size() + deferred_.size();
}

void FakeSequencedTaskSource::MoveDueDelayedTasks(LazyNow& lazy_now) {
  // Returning early avoids asking for the time when there is nothing to compare it with.
  if (delayed_.empty()) return;
  const TickTime now = lazy_now.Now();
  // Due tasks join behind those already ready, earliest run time first. With zero leeway and the
  // time at 20, run times 10 and 20 move and 30 stays.
  while (!delayed_.empty() && delayed_.front().earliest_delayed_run_time() <= now) {
    ready_.push_back(std::move(delayed_.front()));
    delayed_.erase(delayed_.begin());
  }
}

std::optional<WakeUp> FakeSequencedTaskSource::NextDelayedWakeUp() const {
  if (delayed_.empty()) return std::nullopt;
  // The list is sorted by run time, so the front task stands for all of them.
  const Task& task = delayed_.front();
  return WakeUp{task.delayed_run_time, task.leeway,
                task.is_high_res ? WakeUpResolution::kHigh : WakeUpResolution::kLow,
                task.delay_policy};
}

// CountingMessagePump ----------------------------------------------------------

// Forwards every delegate call, recording DoWork's answers.
class CountingMessagePump::RecordingDelegate : public MessagePump::Delegate {
 public:
  RecordingDelegate(CountingMessagePump* pump, Delegate* delegate)
      : pump_(pump), delegate_(delegate) {}

  NextWorkInfo DoWork() override {
    const NextWorkInfo info = delegate_->DoWork();
    // Recorded once the delegate returns, so answers from a run nested inside this call come
    // before its own.
    pump_->do_work_answers_.push_back(info);
    return info;
  }
  void DoIdleWork() override { delegate_->DoIdleWork(); }
  void BeforeWait() override { delegate_->BeforeWait(); }
  void BeginNativeWorkBeforeDoWork() override { delegate_->BeginNativeWorkBeforeDoWork(); }
  int32_t RunDepth() override { return delegate_->RunDepth(); }
  void OnBeginWorkItem() override { delegate_->OnBeginWorkItem(); }
  void OnEndWorkItem(int32_t run_depth) override { delegate_->OnEndWorkItem(run_depth); }

 private:
  GuardedPtr<CountingMessagePump> pump_;
  GuardedPtr<Delegate> delegate_;
};

CountingMessagePump::~CountingMessagePump() = default;

void CountingMessagePump::Run(Delegate* delegate) {
  // Lives on the stack for exactly one Run. A nested Run makes its own recorder, and both append
  // to the same list.
  RecordingDelegate recording(this, delegate);
  pump_.Run(&recording);
}

void CountingMessagePump::Quit() {
  ++quit_calls_;
  pump_.Quit();
}

bool CountingMessagePump::ScheduleWork() {
  // Counted before the refusal check, so a refused call appears in both counters: three calls with
  // one refused give 3 and 1.
  schedule_work_calls_.fetch_add(1);
  if (fail_wake_ups_.load()) {
    failed_wake_ups_.fetch_add(1);
    return false;
  }
  return pump_.ScheduleWork();
}

void CountingMessagePump::ScheduleDelayedWork(const NextWorkInfo& next_work_info) {
  // Delayed requests are recorded and forwarded even while wake-ups are set to fail.
  delayed_work_.push_back(next_work_info);
  pump_.ScheduleDelayedWork(next_work_info);
}

}  // namespace base::sequence_manager::test
