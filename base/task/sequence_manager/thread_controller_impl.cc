/*
 * Runs a sequence manager's tasks from a message pump's callbacks. DoWork runs a batch through
 * DoWorkImpl and answers when it wants to be called next; DoIdleWork prepares for sleep or quits
 * the loop. Requests pass through work_deduplicator_, which lets through only those that need a
 * wake-up, and wake_up_owed_ remembers one the pump failed to deliver. The task source must be set
 * and the pump bound before the loop runs. quit_pending_ and task_execution_allowed_ link Run,
 * nested loops and the batch in progress.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/task/power_monitor.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/time/high_resolution_timer.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Process settings of the controller, fixed in this system.
constexpr bool kTimeSliceBatching = false;
// While this is false, OnSuspend and OnResume return before they touch suspended_ or the trace.
constexpr bool kSuspensionTracking = false;

}  // namespace

// PowerSuspendTracker ----------------------------------------------------------

ThreadControllerImpl::PowerSuspendTracker::~PowerSuspendTracker() {
  if (registered_) PowerMonitor::RemoveSuspendObserver(this);
}

void ThreadControllerImpl::PowerSuspendTracker::OnSuspend() {
  if (!kSuspensionTracking) return;
  TRACE_EVENT_BEGIN("base", "ThreadController::Suspended");
  suspended_ = true;
}

void ThreadControllerImpl::PowerSuspendTracker::OnResume() {
  // A resume without a recorded suspend is ignored, since its trace end would have no matching
  // begin.
  if (!kSuspensionTracking || !suspended_) return;
  TRACE_EVENT_END("base");
  suspended_ = false;
}

void ThreadControllerImpl::PowerSuspendTracker::BindToCurrentThread() {
  // InstallDefaultTaskRunner comes here at each install, so the earlier registration goes first
  // and the tracker is not listed twice.
  if (registered_) PowerMonitor::RemoveSuspendObserver(this);
  PowerMonitor::AddSuspendObserver(this);
  registered_ = true;
}

// ThreadControllerImpl ---------------------------------------------------------

// static
std::unique_ptr<ThreadControllerImpl> ThreadControllerImpl::CreateUnbound(
    const TickSource* tick_clock, bool can_run_tasks_by_batches) {
  return std::make_unique<ThreadControllerImpl>(tick_clock, can_run_tasks_by_batches);
}

ThreadControllerImpl::ThreadControllerImpl(const TickSource* tick_clock,
                                           bool can_run_tasks_by_batches)
    : ThreadController(tick_clock),
      work_deduplicator_(associated_thread_),
      can_run_tasks_by_batches_(can_run_tasks_by_batches) {}

ThreadControllerImpl::~ThreadControllerImpl() {
  // Gives back an activation that DoIdleWork made and no later DoWork ended.
  if (high_resolution_timer_active_) {
    high_resolution_timer_active_ = false;
    ActivateHighResolutionTimer(false);
  }
  // The members then go in the order the controller's teardown needs: the
  // pump, the power tracker's registration, the default runner, and last
  // the runner's scope, which gives the thread its previous default back.
}

void ThreadControllerImpl::SetWorkBatchSize(int32_t work_batch_size) {
  // DoWorkImpl reads this before each step, so a task that changes it affects the batch it runs
  // in.
  work_batch_size_ = work_batch_size;
}

void ThreadControllerImpl::WillQueueTask(PendingTask* pending_task) {
  task_annotator_.WillQueueTask("SequenceManager PostTask", pending_task);
}

bool ThreadControllerImpl::ScheduleWork() {
  // Before binding the deduplicator holds requests back, which keeps this path away from pump_
  // until BindToMessagePump has set it.
  const bool needed =
      work_deduplicator_.OnWorkRequested() == ShouldScheduleWork::kScheduleImmediate;
  // A wake-up the pump failed to deliver is tried again by every request,
  // even one the deduplicator would filter: the thread may be asleep with
  // the earlier work pending.
  if (!needed && !wake_up_owed_.load(std::memory_order_acquire)) return true;
  // A retry of an owed wake-up is not recorded, because the request that first failed already was.
  if (needed) run_level_tracker_.RecordScheduleWork();
  return WakeUpPump();
}

bool ThreadControllerImpl::IsWakeUpOwed() const {
  return wake_up_owed_.load(std::memory_order_acquire);
}

bool ThreadControllerImpl::WakeUpPump() {
  if (pump_->ScheduleWork()) {
    // Reading first spares the usual case a write to a flag that posting threads share.
    if (wake_up_owed_.load(std::memory_order_relaxed)) {
      wake_up_owed_.store(false, std::memory_order_release);
    }
    return true;
  }
  // The work stays pending in the deduplicator, so the next pass of the
  // loop runs it; until then every request tries the pump again.
  if (!wake_up_owed_.exchange(true, std::memory_order_acq_rel)) {
    // Logged only when the flag turns from false to true, so a run of failed requests logs once.
    LOG(ERROR) << "the message pump could not be woken; pending work waits for the next wake-up";
  }
  return false;
}

void ThreadControllerImpl::SetNextDelayedDoWork(LazyNow* lazy_now,
                                                std::optional<WakeUp> wake_up) {
  // While the thread is busy the pump need not hear of it: the current DoWork ends by asking for
  // the next wake-up and returns that time itself.
  if (work_deduplicator_.OnDelayedWorkRequested() != ShouldScheduleWork::kScheduleImmediate) {
    return;
  }
  pump_->ScheduleDelayedWork(DelayedWorkInfo(lazy_now, wake_up));
}

NextWorkInfo ThreadControllerImpl::DelayedWorkInfo(LazyNow* lazy_now,
                                                   const std::optional<WakeUp>& wake_up) const {
  NextWorkInfo info;
  if (!wake_up) {
    info.delayed_run_time = TickTime::Max();
    return info;
  }
  const TickTime adjusted =
      pump_->AdjustDelayedRunTime(wake_up->earliest_time(), wake_up->time, wake_up->latest_time());
  // The cap bounds one sleep. With now N and cap D, a wake-up at N + 3D is answered as N + D; the
  // pump then calls DoWork early, which finds nothing due and answers with a new time.
  info.delayed_run_time = std::min(adjusted, lazy_now->Now() + kMaxDelayedWakeUp);
  // A precise wake-up leaves the pump no room to run it late.
  info.leeway = wake_up->delay_policy == DelayPolicy::kPrecise ? TimeSpan() : wake_up->leeway;
  info.recent_now = lazy_now->Now();
  return info;
}

void ThreadControllerImpl::SetSequencedTaskSource(SequencedTaskSource* task_source) {
  task_source_ = task_source;
}

void ThreadControllerImpl::BindToMessagePump(std::unique_ptr<MessagePump> message_pump) {
  // The thread is bound first because the steps below attach things to the current thread.
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(message_pump);
  RunLoop::Delegate::BindToCurrentThread();
  {
    // Under the lock, a runner set from another thread is either seen here or finds the thread
    // bound and leaves its install to DoWork.
    AutoLock lock(task_runner_lock_);
    if (default_task_runner_) InstallDefaultTaskRunner();
  }
  // Comes after pump_ is set, because from here on other threads' requests may reach the pump.
  // Work requested before binding is answered with a wake-up now.
  if (work_deduplicator_.BindToCurrentThread() == ShouldScheduleWork::kScheduleImmediate) {
    WakeUpPump();
  }
}

void ThreadControllerImpl::SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) {
  if (allowed) {
    work_deduplicator_.OnWorkRequested();
  } else {
    // Back in the running task, posts need no wake-up, since DoWork looks for more work once the
    // task ends.
    work_deduplicator_.OnWorkStarted();
  }
  const bool handled = pump_->AllowApplicationTasksInNativeLoop(allowed);
  // The deduplicator's answer above is ignored: a native loop does not come through Run, so
  // nothing else may wake the pump for work already pending.
  if (allowed && !handled) WakeUpPump();
  in_native_nested_loop_with_tasks_ = allowed;
  task_execution_allowed_ = allowed;
}

bool ThreadControllerImpl::IsTaskExecutionAllowed() const { return task_execution_allowed_; }

MessagePump* ThreadControllerImpl::GetBoundMessagePump() const { return pump_.get(); }

bool ThreadControllerImpl::ShouldQuitRunLoopWhenIdle() {
  if (run_level_tracker_.num_run_levels() == 0) return false;
  return ShouldQuitWhenIdle();
}

void ThreadControllerImpl::PrioritizeYieldingToNative(TickTime prioritize_until) {
  yield_to_native_until_ = prioritize_until;
}

void ThreadControllerImpl::SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) {
  bool install_on_bound_thread = false;
  {
    AutoLock lock(task_runner_lock_);
    // The previous runner's reference goes at the end of the call, outside
    // the lock.
    std::swap(default_task_runner_, task_runner);
    // Before binding the runner is only stored; BindToMessagePump installs it.
    if (!associated_thread_->IsBound()) return;
    if (associated_thread_->thread_id() == ::GetCurrentThreadId()) {
      InstallDefaultTaskRunner();
    } else {
      // A current-default scope belongs to the thread that makes it: the
      // bound thread installs the runner at its next DoWork.
      default_task_runner_install_pending_.store(true, std::memory_order_release);
      install_on_bound_thread = true;
    }
  }
  // Without this, an idle bound thread would keep its old default until some other work woke it.
  if (install_on_bound_thread) ScheduleWork();
}

// Must run on the bound thread with task_runner_lock_ held.
void ThreadControllerImpl::InstallDefaultTaskRunner() {
  default_task_runner_install_pending_.store(false, std::memory_order_relaxed);
  // The old scope ends before the new one begins. Assigning over it would build the new scope
  // first and destroy the old one afterwards, which breaks the nesting in which scopes save and
  // restore the thread's default.
  default_task_runner_scope_.reset();
  if (!default_task_runner_) return;
  default_task_runner_scope_ =
      std::make_unique<SingleThreadTaskRunner::CurrentDefaultScope>(default_task_runner_);
  power_suspend_tracker_.BindToCurrentThread();
}

void ThreadControllerImpl::MaybeInstallPendingDefaultTaskRunner() {
  // The unlocked load spares most passes the lock. The runner itself is read under the lock, so
  // after several calls the latest one is installed.
  if (!default_task_runner_install_pending_.load(std::memory_order_acquire)) return;
  AutoLock lock(task_runner_lock_);
  if (default_task_runner_install_pending_.load(std::memory_order_relaxed)) {
    InstallDefaultTaskRunner();
  }
}

bool ThreadControllerImpl::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

RefPtr<SingleThreadTaskRunner> ThreadControllerImpl::GetDefaultTaskRunner() {
  AutoLock lock(task_runner_lock_);
  return default_task_runner_;
}

void ThreadControllerImpl::WillBeDestroyed() {}

void ThreadControllerImpl::AddNestingObserver(RunLoop::NestingObserver* observer) {
  nesting_observer_ = observer;
  // This controller is the thread's run-loop delegate once bound; listing
  // itself directly also works before the pump (and the thread) is bound.
  AddNestingObserverToDelegate(this);
}

void ThreadControllerImpl::RemoveNestingObserver() {
  nesting_observer_ = nullptr;
  RemoveNestingObserverFromDelegate(this);
}

void ThreadControllerImpl::OnBeginNestedRunLoop() {
  if (nesting_observer_) nesting_observer_->OnBeginNestedRunLoop();
}

void ThreadControllerImpl::OnExitNestedRunLoop() {
  if (nesting_observer_) nesting_observer_->OnExitNestedRunLoop();
}

SelectTaskOption ThreadControllerImpl::CurrentSelectTaskOption() const {
  return power_suspend_tracker_.is_suspended() ? SelectTaskOption::kSkipDelayedTask
                                               : SelectTaskOption::kDefault;
}

// MessagePump::Delegate --------------------------------------------------------

NextWorkInfo ThreadControllerImpl::DoWork() {
  // Done before any task is selected, so the tasks of this pass already see the new default
  // runner.
  MaybeInstallPendingDefaultTaskRunner();
  // The timer is only needed while the thread sleeps; DoIdleWork turns it on again if
  // high-resolution tasks are still pending.
  if (high_resolution_timer_active_) {
    high_resolution_timer_active_ = false;
    ActivateHighResolutionTimer(false);
  }

  NextWorkInfo info;
  // Comes before task selection, so that a request made during the pass is noted and shows up in
  // DidCheckForMoreWork below.
  work_deduplicator_.OnWorkStarted();
  // The thread is awake: a wake-up owed from a failed request is settled by
  // this pass.
  if (wake_up_owed_.load(std::memory_order_relaxed)) {
    wake_up_owed_.store(false, std::memory_order_release);
  }

  LazyNow lazy_now(tick_clock_.get());
  const std::optional<WakeUp> next = DoWorkImpl(&lazy_now);

  // A null time turns yielding off. With yield_to_native_until_ at 500, a pass that ends at 499
  // yields and one that ends at 500 does not.
  info.yield_to_native = (can_run_tasks_by_batches_ && kTimeSliceBatching) ||
                         (!yield_to_native_until_.is_null() &&
                          lazy_now.Now() < yield_to_native_until_);
  native_work_started_ = false;

  // Immediate work, or a request from another thread while DoWork ran:
  // delayed_run_time 0 makes the pump call again at once.
  if (work_deduplicator_.DidCheckForMoreWork(next && next->is_immediate()) ==
      ShouldScheduleWork::kScheduleImmediate) {
    return info;
  }
  // DelayedWorkInfo returns a fresh answer, so the flag has to be carried over.
  const bool yield_to_native = info.yield_to_native;
  info = DelayedWorkInfo(&lazy_now, next);
  info.yield_to_native = yield_to_native;
  return info;
}

std::optional<WakeUp> ThreadControllerImpl::DoWorkImpl(LazyNow* continuation_lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager", "ThreadControllerImpl::DoWork");

  if (!task_execution_allowed_) {
    // A task is running a nested loop that does not allow tasks.
    TRACE_EVENT("base", "ThreadController: application tasks disallowed");
    // With no wake-up to report, DoWork answers TickTime::Max() unless a request came in, so the
    // nested loop does not spin on tasks it may not run.
    return std::nullopt;
  }

  // Read once, so selection and GetPendingWakeUp follow the same rule; otherwise a delayed task
  // that selection skips could be reported as due again and again.
  const SelectTaskOption option = CurrentSelectTaskOption();
  // With kTimeSliceBatching false, work_batch_size_ alone bounds the batch.
  const bool time_sliced = can_run_tasks_by_batches_ && kTimeSliceBatching;
  const TickTime batch_start = time_sliced ? tick_clock_->NowTicks() : TickTime();
  // The time read after the previous task, reused by the next step.
  std::optional<TickTime> recent_time;

  // Ends when the batch is full, nothing is selected or a Quit came. With a batch size of 2 and
  // three ready tasks, steps 0 and 1 run two and step 2 stops before selecting; the third is left
  // for GetPendingWakeUp to report, which brings the pump back.
  for (int32_t step = 0;; ++step) {
    if (time_sliced) {
      if (recent_time && *recent_time - batch_start >= kBatchTimeSlice) break;
    } else if (step >= work_batch_size_) {
      break;
    }

    LazyNow lazy_now_select = recent_time ? LazyNow(*recent_time) : LazyNow(tick_clock_.get());
    run_level_tracker_.OnWorkStarted(&lazy_now_select);
    task_source_->OnBeginWork();
    // Taken before the task runs and handed to the matching OnWorkEnded, so start and end are
    // paired at one nesting depth.
    const int32_t run_depth = RunDepth();

    std::optional<SelectedTask> selected = task_source_->SelectNextTask(lazy_now_select, option);

    LazyNow lazy_now_task_selected(tick_clock_.get());
    // A delayed task passes a null queue time, as its wait is mostly the delay it asked for.
    const TickTime queue_time = selected && selected->task.delayed_run_time.is_null()
                                    ? selected->task.queue_time
                                    : TickTime();
    run_level_tracker_.OnApplicationTaskSelected(queue_time, &lazy_now_task_selected);
    if (!selected) {
      // OnWorkStarted was already called for this step, so it is closed even though no task ran.
      run_level_tracker_.OnWorkEnded(&lazy_now_task_selected, run_depth);
      break;
    }

    // A nested loop started by the task runs no tasks unless it says so.
    const bool task_execution_allowed = task_execution_allowed_;
    task_execution_allowed_ = false;
    {
      TRACE_EVENT("disabled-by-default-vexscope.timeline", "RunTask");
      {
        TaskAnnotator::LongTaskTracker long_task_tracker(tick_clock_.get(), selected->task,
                                                         &task_annotator_);
        TRACE_EVENT("toplevel", "ThreadControllerImpl::RunTask",
                    [&](trace_event::EventContext& context) {
                      const PendingTask& task = selected->task;
                      task_annotator_.EmitTaskLocation(context, task);
                      task_annotator_.MaybeEmitDelayAndPolicy(context, task);
                      task_annotator_.EmitTaskFlow(context, task);
                      task_annotator_.MaybeEmitIPCHash(context, task);
                      if (!selected->task_execution_trace_logger.is_null()) {
                        selected->task_execution_trace_logger.Run(&context, selected->task);
                      }
                      task_source_->MaybeEmitTaskDetails(context, *selected);
                    });
        task_annotator_.RunTask(selected->task);
      }
      // Destroyed while tasks are still disallowed and before DidRunTask, so the destructors of
      // its bound arguments count as part of the task.
      selected.reset();

      LazyNow lazy_now_after_run(tick_clock_.get());
      task_source_->DidRunTask(lazy_now_after_run);
      run_level_tracker_.OnWorkEnded(&lazy_now_after_run, run_depth);
      if (time_sliced) lazy_now_after_run.Now();
      // If nothing read the clock after the task, this stays empty and the next step reads it
      // afresh.
      recent_time = lazy_now_after_run.has_value()
                        ? std::optional<TickTime>(lazy_now_after_run.Now())
                        : std::nullopt;
    }
    task_execution_allowed_ = task_execution_allowed;

    // A Quit made by the task ends the batch even if more tasks are ready; they wait for a later
    // pass.
    if (quit_pending_) break;
  }

  if (quit_pending_) return std::nullopt;

  // Must come before the source is asked: a post that arrives after the source has looked then
  // still makes DidCheckForMoreWork answer with an immediate call.
  work_deduplicator_.WillCheckForMoreWork();
  // The caller made this LazyNow before the batch, but it is first read here, so it gives the time
  // after the tasks ran.
  return task_source_->GetPendingWakeUp(*continuation_lazy_now, option);
}

void ThreadControllerImpl::DoIdleWork() {
  std::optional<LazyNow> lazy_now;
  {
    TRACE_EVENT("sequence_manager", "SequenceManager::DoIdleWork");
    if (!power_suspend_tracker_.is_suspended()) {
      const bool high_resolution = task_source_->HasPendingHighResolutionTasks();
      // Acts on changes only, which keeps activations and deactivations in pairs.
      if (high_resolution != high_resolution_timer_active_) {
        high_resolution_timer_active_ = high_resolution;
        ActivateHighResolutionTimer(high_resolution);
      }
    }
    if (task_source_->OnIdle()) {
      // More work right away: the loop must not sleep.
      WakeUpPump();
      return;
    }
    // Created after OnIdle, so that the idle time recorded below does not include that work.
    lazy_now.emplace(tick_clock_.get());
    if (ShouldQuitRunLoopWhenIdle()) Quit();
  }
  run_level_tracker_.OnIdle(&*lazy_now);
}

void ThreadControllerImpl::BeforeWait() {
  // BeginNativeWorkBeforeDoWork sets the flag and DoWork clears it. Native work may have posted
  // tasks, so a pump that announced some must call DoWork before it sleeps.
  CHECK(!native_work_started_) << "native work ran without a DoWork before the pump waits";
  LazyNow lazy_now(tick_clock_.get());
  run_level_tracker_.OnIdle(&lazy_now);
}

void ThreadControllerImpl::BeginNativeWorkBeforeDoWork() { native_work_started_ = true; }

int32_t ThreadControllerImpl::RunDepth() {
  return static_cast<int32_t>(run_level_tracker_.num_run_levels());
}

// Brackets a native work item with the same tracker calls as a task; the pump passes the depth
// from RunDepth to OnEndWorkItem to close it.
void ThreadControllerImpl::OnBeginWorkItem() {
  LazyNow lazy_now(tick_clock_.get());
  run_level_tracker_.OnWorkStarted(&lazy_now);
  task_source_->OnBeginWork();
}

void ThreadControllerImpl::OnEndWorkItem(int32_t run_depth) {
  LazyNow lazy_now(tick_clock_.get());
  run_level_tracker_.OnWorkEnded(&lazy_now, run_depth);
}

// RunLoop::Delegate ------------------------------------------------------------

void ThreadControllerImpl::Run(bool application_tasks_allowed) {
  task_source_->SetRunTaskSynchronouslyAllowed(true);
  {
    LazyNow lazy_now(tick_clock_.get());
    run_level_tracker_.OnRunLoopStarted(RunLevelTracker::State::kSelectingNextTask, &lazy_now);
  }
  // A Quit from before this Run must not end it.
  quit_pending_ = false;
  if (application_tasks_allowed && !task_execution_allowed_) {
    // A nested loop inside a running task that allows tasks.
    task_execution_allowed_ = true;
    pump_->Run(this);
    // The task that started this loop is still running, so tasks are disallowed again; DoWorkImpl
    // restores its saved value when that task ends.
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }
  run_level_tracker_.OnRunLoopEnded();
  // Cleared again for an outer loop: a nested Quit left pending would break the outer batch when
  // its task returns.
  quit_pending_ = false;
  // Only the outermost Run withdraws the permission; a nested one ends with its outer loop still
  // active.
  if (run_level_tracker_.num_run_levels() == 0) {
    task_source_->SetRunTaskSynchronouslyAllowed(false);
  }
}

void ThreadControllerImpl::Quit() {
  // The flag stops the batch in DoWorkImpl, while the pump's own Quit stops the loop around it.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerImpl::EnsureWorkScheduled() {
  // Goes through the deduplicator, so a pump that is already due to look for work is not woken
  // twice.
  if (work_deduplicator_.OnWorkRequested() == ShouldScheduleWork::kScheduleImmediate) {
    WakeUpPump();
  }
}

}  // namespace base::sequence_manager
