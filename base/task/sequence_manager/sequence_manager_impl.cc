/*
 * Schedules one thread's tasks: it picks the next task from a set of queues, tells observers
 * before and after the run, and works out when the thread should wake again. The thread controller
 * drives the cycle. SelectNextTask pushes a record on a stack and lends out its task, and
 * DidRunTask later reports and pops that record, so the two calls must pair up, innermost first
 * when run loops nest. Between tasks, GetPendingWakeUp gives the next wake-up and OnIdle does
 * housekeeping. The nesting depth decides when deferred tasks return to their queues and when
 * unregistered queues are freed.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// The typed field of a track event that carries a task's scheduler
// details: {1: trace priority, 2: queue name}.
constexpr uint32_t kTrackEventSequenceManagerTask = 1040;
constexpr uint32_t kSequenceManagerTaskPriority = 1;
constexpr uint32_t kSequenceManagerTaskQueueName = 2;

// The manager's address serves as its trace id, so it is unique only among managers alive at the
// same time.
uint64_t TraceId(const SequenceManagerImpl* manager) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(manager));
}

// The object-created ('N') and object-deleted ('D') events of a manager.
void EmitObjectLifetimeEvent(const SequenceManagerImpl* manager, char phase) {
  trace_event::EmitTraceEvent(TRACE_CATEGORY("disabled-by-default-sequence_manager"),
                              "SequenceManager", trace_event::EventType::kUnspecified,
                              TickTime::Now(), [&](trace_event::EventContext& context) {
                                context.SetLegacyEvent(phase, 0, TraceId(manager));
                              });
}

// A span in seconds; an infinite span gives the infinity of its sign.
double InSecondsF(TimeSpan span) {
  // The infinite spans are tested first because dividing their microsecond count would give a
  // large finite number. A finite span of 1500000 microseconds gives 1.5.
  if (span.is_max()) return std::numeric_limits<double>::infinity();
  if (span.is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(span.InMicroseconds()) / 1000000.0;
}

// Stands in for the body of a selected task whose cancelable handle has died, so that the
// controller still has something to run and DidRunTask still follows.
void DoNothingClosure() {}

// Calls `visit` for each queue active now, through a copy of the set:
// destroying a task in `visit` may unregister any queue, and a queue that
// left the set meanwhile is skipped.
template <typename Visit>
void ForEachQueueStillActive(const std::set<TaskQueueImpl*>& active_queues, Visit visit) {
  const std::vector<TaskQueueImpl*> queues(active_queues.begin(), active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    if (active_queues.contains(queue)) visit(queue);
  }
}

// A queue that unregistered itself is kept until the outermost task ends,
// without work queues.
void RemoveCanceledTasksFromFrontOfWorkQueues(TaskQueueImpl* queue) {
  // Either pointer is null once the queue has been unregistered, which can happen in the middle of
  // this function: destroying a cancelled task may drop the queue's own handle. That is why the
  // immediate queue is fetched only after the delayed one has been cleaned.
  if (WorkQueue* delayed = queue->delayed_work_queue()) delayed->RemoveAllCanceledTasksFromFront();
  if (WorkQueue* immediate = queue->immediate_work_queue()) {
    immediate->RemoveAllCanceledTasksFromFront();
  }
}

}  // namespace

// Name and priority are copied from the queue now, so the record keeps the values that held at
// selection even if the task changes the priority or unregisters the queue. The task type is read
// from pending_task, since `task` has already been moved from; pending_task must therefore stay
// declared before task_type.
ExecutingTask::ExecutingTask(Task&& task, TaskQueueImpl* queue, TaskTiming timing)
    : pending_task(std::move(task)),
      task_queue(queue),
      task_queue_name(queue->GetQueueName()),
      task_timing(timing),
      priority(queue->GetQueuePriority()),
      task_type(pending_task.task_type) {}

ExecutingTask::ExecutingTask(ExecutingTask&&) noexcept = default;

ExecutingTask::~ExecutingTask() = default;

ValueDictTraceArgument::ValueDictTraceArgument(std::optional<ValueDict> value)
    : value_(std::move(value)) {}

ValueDictTraceArgument::~ValueDictTraceArgument() = default;

void ValueDictTraceArgument::AppendAsJson(std::string* out) const {
  // An absent value is written as an empty object so that the event's JSON stays well formed.
  if (!value_) {
    out->append("{}");
    return;
  }
  std::string json;
  JsonWriter::Write(ValueConstView(*value_), &json, kJsonWriterMaxDepth);
  out->append(json);
}

// Both wake-up queues are made up front; CreateTaskQueueImpl picks one of them for each new queue.
// Only the waking one is given the manager, through which it reports a changed earliest wake-up to
// SetNextWakeUp.
SequenceManagerImpl::MainThreadOnly::MainThreadOnly(
    SequenceManagerImpl* sequence_manager, const RefPtr<AssociatedThreadId>& associated_thread,
    const SequenceManagerSettings& settings, const TickSource* clock)
    : selector(associated_thread, settings.priority_settings.priority_count),
      default_clock(clock),
      wake_up_queue(std::make_unique<DefaultWakeUpQueue>(associated_thread, sequence_manager)),
      non_waking_wake_up_queue(std::make_unique<NonWakingWakeUpQueue>(associated_thread)) {
  // The sub-sampler exists exactly when sampling was asked for. ShouldRecordCpuTimeForTask relies
  // on this, because a rate above 0 also requires that setting.
  if (settings.randomised_sampling_enabled) metrics_subsampler.emplace();
}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

// The controller is made first because it needs the clock, and moving the settings into the
// manager takes the clock out of the local record. Swapping the two steps would hand the
// controller a null clock.
std::unique_ptr<SequenceManagerImpl> CreateUnboundSequenceManager(
    SequenceManagerSettings settings) {
  std::unique_ptr<ThreadController> controller =
      ThreadControllerImpl::CreateUnbound(settings.clock.get(), settings.can_run_tasks_by_batches);
  return std::make_unique<SequenceManagerImpl>(std::move(controller), std::move(settings));
}

// Several initialisers depend on earlier ones: the thread id is read from `controller` before that
// pointer is moved away, and the later ones read settings_ rather than the moved-from parameter.
// Members are initialised in the order of their declaration, so reordering them in the class can
// break this.
SequenceManagerImpl::SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                                         SequenceManagerSettings settings)
    : associated_thread_(controller->GetAssociatedThread()),
      controller_(std::move(controller)),
      settings_(std::move(settings)),
      metric_recording_settings_(
          MetricRecordingSettings::Create(settings_.randomised_sampling_enabled)),
      add_queue_time_to_tasks_(settings_.add_queue_time_to_tasks ? 1 : 0),
      empty_queues_to_reload_(associated_thread_),
      main_thread_only_(this, associated_thread_, settings_, settings_.clock.get()),
      clock_(settings_.clock) {
  CHECK(clock_) << "a sequence manager needs a clock";
  EmitObjectLifetimeEvent(this, 'N');
  main_thread_only_.selector.SetTaskQueueSelectorObserver(this);
  // The first reclaim falls due one full interval after construction.
  main_thread_only_.next_time_to_reclaim_memory = NowTicks() + kReclaimMemoryInterval;
  // Done last, so that the controller gets its task source only once the state that selection
  // reads has been set up.
  controller_->SetSequencedTaskSource(this);
}

// Tears down in dependency order: queues first, while the selector and wake-up queues still exist,
// then the links to the controller and selector, then the thread's destruction observers. The
// order matters because unregistering a queue can destroy tasks, whose destructors may call back
// into the manager.
SequenceManagerImpl::~SequenceManagerImpl() {
  EmitObjectLifetimeEvent(this, 'D');

  // A queue is taken out of the active set before it is unregistered, so
  // that a task destroyed meanwhile which drops another queue's handle
  // finds a consistent set.
  std::set<TaskQueueImpl*>& active_queues = main_thread_only_.active_queues;
  // The first element is looked up again on every pass because unregistering one queue may remove
  // others from the set, which would invalidate an iterator held across the call.
  while (!active_queues.empty()) {
    TaskQueueImpl* queue = *active_queues.begin();
    active_queues.erase(active_queues.begin());
    main_thread_only_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }

  controller_->WillBeDestroyed();
  main_thread_only_.selector.SetTaskQueueSelectorObserver(nullptr);

  // The flag is set only by binding, so a manager destroyed before it was bound has no observer to
  // remove.
  if (main_thread_only_.nesting_observer_registered) {
    controller_->RemoveNestingObserver();
    main_thread_only_.nesting_observer_registered = false;
  }

  // Observers are told while this manager is still the thread's current one, so that they can
  // still reach it; the current pointer is cleared only afterwards.
  for (CurrentThread::DestructionObserver& observer : main_thread_only_.destruction_observers) {
    observer.WillDestroyThreadLoop();
  }

  // Mirrors the condition in CompleteInitializationOnBoundThread, which makes the manager current
  // only when the controller has a pump.
  if (controller_->GetBoundMessagePump()) base::internal::SetCurrentSequenceManager(nullptr);
}

void SequenceManagerImpl::BindToCurrentThread() {
  associated_thread_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

RefPtr<TaskRunner> SequenceManagerImpl::GetTaskRunnerForCurrentTask() {
  if (main_thread_only_.task_execution_stack.empty()) return nullptr;
  return main_thread_only_.task_execution_stack.back().pending_task.task_runner;
}

// The controller must have the pump before initialisation is completed, since that step asks for
// the bound pump to decide whether to make this manager the thread's current one.
void SequenceManagerImpl::BindToMessagePump(std::unique_ptr<MessagePump> message_pump) {
  controller_->BindToMessagePump(std::move(message_pump));
  CompleteInitializationOnBoundThread();
}

// Shared end of both ways of binding. The flag keeps the nesting observer from being registered
// twice, which matters because nesting_depth is counted from its calls. Queues created before
// binding are bound here.
void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  if (!main_thread_only_.nesting_observer_registered) {
    controller_->AddNestingObserver(this);
    main_thread_only_.nesting_observer_registered = true;
  }
  if (controller_->GetBoundMessagePump()) base::internal::SetCurrentSequenceManager(this);
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) queue->BindToCurrentThread();
}

void SequenceManagerImpl::SetObserver(SequenceManagerObserver* observer) {
  main_thread_only_.observer = observer;
}

void SequenceManagerImpl::AddTaskTimeObserver(TaskTimeObserver* task_time_observer) {
  main_thread_only_.task_time_observers.AddObserver(task_time_observer);
}

void SequenceManagerImpl::RemoveTaskTimeObserver(TaskTimeObserver* task_time_observer) {
  main_thread_only_.task_time_observers.RemoveObserver(task_time_observer);
}

// The domain learns its manager before anything reads time from it. The controller's clock and
// clock_ are changed together so that both measure wake-ups on the same time line. The pointer
// kept in main_thread_only_ also switches AdjustWakeUp, OnIdle and MaybeAddLeewayToTask to their
// time-domain behaviour, and the domain must outlive its use here.
void SequenceManagerImpl::SetTimeDomain(TimeDomain* time_domain) {
  CHECK(time_domain);
  time_domain->SetSequenceManager(this);
  controller_->SetTickClock(time_domain);
  main_thread_only_.time_domain = time_domain;
  clock_ = time_domain;
}

// Undoes SetTimeDomain using default_clock, which was kept from the settings at construction.
// Calling it with no domain set just stores the same clock again.
void SequenceManagerImpl::ResetTimeDomain() {
  controller_->SetTickClock(main_thread_only_.default_clock.get());
  clock_ = main_thread_only_.default_clock;
  main_thread_only_.time_domain = nullptr;
}

const TickSource* SequenceManagerImpl::GetTickClock() const { return clock_.get(); }

TickTime SequenceManagerImpl::NowTicks() const { return clock_->NowTicks(); }

std::optional<WakeUp> SequenceManagerImpl::GetNextDelayedWakeUp() const {
  return main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
}

void SequenceManagerImpl::SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) {
  controller_->SetDefaultTaskRunner(std::move(task_runner));
}

// One LazyNow serves the whole pass, so every queue is cleaned against the same time. Cancelled
// tasks in the middle of a work queue are not removed by the front cleaning.
void SequenceManagerImpl::ReclaimMemory() {
  LazyNow lazy_now(clock_.get());
  ForEachQueueStillActive(main_thread_only_.active_queues, [&](TaskQueueImpl* queue) {
    queue->ReclaimMemory(lazy_now.Now());
    // Reclaiming may destroy tasks and so unregister this very queue; the helper copes with work
    // queues that are gone by then.
    RemoveCanceledTasksFromFrontOfWorkQueues(queue);
  });
}

// Reading the flag also starts a new observation period: after a monitored task has run, the first
// call returns false and the next one true, unless another such task ran in between.
bool SequenceManagerImpl::GetAndClearSystemIsQuiescentBit() {
  const bool task_was_run = main_thread_only_.task_was_run_on_quiescence_monitored_queue;
  main_thread_only_.task_was_run_on_quiescence_monitored_queue = false;
  return !task_was_run;
}

void SequenceManagerImpl::SetWorkBatchSize(int32_t work_batch_size) {
  controller_->SetWorkBatchSize(work_batch_size);
}

void SequenceManagerImpl::EnableCrashKeys(const char* async_stack_crash_key) {
  main_thread_only_.async_stack_crash_key =
      AllocateCrashKey(async_stack_crash_key, kCrashKeyValueSize);
}

const MetricRecordingSettings& SequenceManagerImpl::GetMetricRecordingSettings() const {
  return metric_recording_settings_;
}

size_t SequenceManagerImpl::GetPriorityCount() const {
  return settings_.priority_settings.priority_count;
}

TaskQueue::Handle SequenceManagerImpl::CreateTaskQueue(const TaskQueue::Spec& spec) {
  return TaskQueue::Handle(CreateTaskQueueImpl(spec));
}

// The wake-up queue is chosen once, from the spec. The active set holds a bare pointer while the
// caller owns the queue, so the queue has to come back through UnregisterTaskQueueImpl before it
// is freed.
std::unique_ptr<TaskQueueImpl> SequenceManagerImpl::CreateTaskQueueImpl(
    const TaskQueue::Spec& spec) {
  WakeUpQueue* wake_up_queue = spec.non_waking ? main_thread_only_.non_waking_wake_up_queue.get()
                                               : main_thread_only_.wake_up_queue.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, spec);
  main_thread_only_.active_queues.insert(queue.get());
  main_thread_only_.selector.AddQueue(queue.get(), settings_.priority_settings.default_priority);
  return queue;
}

// Not a plain query. Newly posted tasks become visible to the selector only after the reload, and
// a queue holding nothing but cancelled tasks would count as pending without the cleaning.
// Cleaning destroys tasks, so their destructors may run inside this call.
bool SequenceManagerImpl::IsIdle() {
  ReloadEmptyWorkQueues();
  ForEachQueueStillActive(main_thread_only_.active_queues, &RemoveCanceledTasksFromFrontOfWorkQueues);
  return !main_thread_only_.selector.GetHighestPendingPriority().has_value();
}

uint64_t SequenceManagerImpl::GetPendingTaskCount() const {
  uint64_t count = 0;
  for (const TaskQueueImpl* queue : main_thread_only_.active_queues) {
    count += queue->GetNumberOfPendingTasks();
  }
  return count;
}

std::string SequenceManagerImpl::DescribeAllPendingTasks() const {
  // With no work queue selected, the description leaves out the keys for the selected queue.
  const ValueDict description = AsValueWithSelectorResult(nullptr, /*force_verbose=*/true);
  std::string json;
  JsonWriter::Write(ValueConstView(description), &json, kJsonWriterMaxDepth);
  return json;
}

void SequenceManagerImpl::PrioritizeYieldingToNative(TickTime prioritize_until) {
  controller_->PrioritizeYieldingToNative(prioritize_until);
}

void SequenceManagerImpl::AddTaskObserver(TaskQueue::TaskObserver* task_observer) {
  main_thread_only_.task_observers.AddObserver(task_observer);
}

void SequenceManagerImpl::RemoveTaskObserver(TaskQueue::TaskObserver* task_observer) {
  main_thread_only_.task_observers.RemoveObserver(task_observer);
}

void SequenceManagerImpl::SetRunTaskSynchronouslyAllowed(bool allowed) {
  work_tracker_.SetRunTaskSynchronouslyAllowed(allowed);
}

// Reloads the queues whose flag was raised since the last pass, through the callbacks registered
// in GetFlagToRequestReloadForEmptyQueue. The work tracker is told before the flags are consumed.
void SequenceManagerImpl::ReloadEmptyWorkQueues() {
  work_tracker_.WillReloadImmediateWorkQueues();
  empty_queues_to_reload_.RunActiveCallbacks();
}

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
  // One order number is drawn for the whole pass, so delayed tasks from the waking and the
  // non-waking queue get the same enqueue order. It is used up even when no task is ready.
  const EnqueueOrder enqueue_order = enqueue_order_generator_.GenerateNext();
  main_thread_only_.wake_up_queue->MoveReadyDelayedTasksToWorkQueues(lazy_now, enqueue_order);
  main_thread_only_.non_waking_wake_up_queue->MoveReadyDelayedTasksToWorkQueues(lazy_now,
                                                                                enqueue_order);
}

std::optional<SelectedTask> SequenceManagerImpl::SelectNextTask(LazyNow& lazy_now,
                                                                SelectTaskOption option) {
  std::optional<SelectedTask> selected_task = SelectNextTaskImpl(lazy_now, option);
  // Handing out a task means there is work, and the tracker must agree. DidRunTask makes the same
  // check when the task ends.
  if (selected_task) work_tracker_.AssertHasWork();
  return selected_task;
}

// Brings in new immediate and ripe delayed tasks once, then loops until the selector offers a task
// that can run or nothing at all. A pass that drops cancelled tasks or defers a non-nestable one
// starts over, since either change can alter the selector's choice. The caller must answer each
// returned task with DidRunTask.
std::optional<SelectedTask> SequenceManagerImpl::SelectNextTaskImpl(LazyNow& lazy_now,
                                                                    SelectTaskOption option) {
  TRACE_EVENT("disabled-by-default-sequence_manager", "SequenceManagerImpl::SelectNextTask");

  ReloadEmptyWorkQueues();
  MoveReadyDelayedTasksToWorkQueues(&lazy_now);
  // Only a reading the step took anyway; the idle step reads the clock
  // itself when no task selection did.
  if (lazy_now.has_value()) MaybeScheduleMemoryReclaim(lazy_now.Now());

  while (true) {
    WorkQueue* work_queue = main_thread_only_.selector.SelectWorkQueueToService(option);
    // Checked first because a snapshot describes every queue. One is emitted on each pass,
    // including passes that end in a cancelled, deferred or absent task.
    if (TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager.debug")) {
      EmitSnapshot(work_queue);
    }
    if (!work_queue) return std::nullopt;

    // Dropping cancelled tasks may change which queue is selected.
    if (work_queue->RemoveAllCanceledTasksFromFront()) continue;

    TaskQueueImpl* task_queue = static_cast<TaskQueueImpl*>(work_queue->task_queue());
    // At depth 0 a non-nestable task runs like any other. Inside a nested loop it leaves its work
    // queue, so the tasks behind it can still be selected.
    if (!work_queue->GetFrontTask()->nestable && main_thread_only_.nesting_depth > 0) {
      // Set aside until the outermost nested loop exits.
      const WorkQueue::QueueType queue_type = work_queue->queue_type();
      main_thread_only_.non_nestable_task_queue.push_back(
          DeferredNonNestableTask{work_queue->TakeTaskFromWorkQueue(), task_queue, queue_type});
      continue;
    }

    // Whether the task is timed is settled here and kept in its record. CPU time is drawn for only
    // when wall time is recorded, so untimed tasks use up no random draws.
    const bool has_wall_time = ShouldRecordTaskTiming(task_queue);
    const bool has_thread_time = has_wall_time && ShouldRecordCpuTimeForTask();

    main_thread_only_.task_execution_stack.emplace_back(work_queue->TakeTaskFromWorkQueue(),
                                                        task_queue,
                                                        TaskTiming(has_wall_time, has_thread_time));
    // This reference, and the one inside the returned SelectedTask, must survive while nested run
    // loops push further records on the stack. The stack's container therefore has to keep its
    // elements in place as it grows.
    ExecutingTask& executing_task = main_thread_only_.task_execution_stack.back();

    NotifyWillProcessTask(&executing_task, &lazy_now);

    // The cancelable handle died after the task was chosen: it runs as a
    // no-op, observed like any other task.
    if (!executing_task.pending_task.WillRunTask()) {
      executing_task.pending_task.task = BindOnce(&DoNothingClosure);
    }

    return SelectedTask(executing_task.pending_task, task_queue->task_execution_trace_logger(),
                        executing_task.priority, executing_task.task_queue_name);
  }
}

// A queue that asks for timing gets it at every depth, while time observers cause timing only at
// depth 0, the one level at which they are called.
bool SequenceManagerImpl::ShouldRecordTaskTiming(const TaskQueueImpl* task_queue) const {
  if (task_queue->RequiresTaskTiming()) return true;
  return main_thread_only_.nesting_depth == 0 &&
         main_thread_only_.task_time_observers.observer_count() > 0;
}

// Called once per timed task. At a rate of 0.01 about one timed task in a hundred records CPU
// time; at 1.0 each of them does. The early return for rate 0 also covers managers that have no
// sub-sampler.
bool SequenceManagerImpl::ShouldRecordCpuTimeForTask() {
  const double rate = metric_recording_settings_.task_sampling_rate_for_recording_cpu_time();
  if (rate <= 0) return false;
  CHECK(main_thread_only_.metrics_subsampler) << "CPU-time sampling without a sub-sampler";
  return main_thread_only_.metrics_subsampler->DrawWithProbability(rate);
}

// Runs before the task, in a fixed order: quiescence flag, start time, task observers, the queue's
// own notification, time observers, then the queue's start hook. The flag and the start time come
// before the early return, so they also apply to queues that don't notify observers.
void SequenceManagerImpl::NotifyWillProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::NotifyWillProcessTaskObservers");
  TaskQueueImpl* task_queue = executing_task->task_queue.get();
  const Task& task = executing_task->pending_task;

  if (task_queue->should_monitor_quiescence()) {
    main_thread_only_.task_was_run_on_quiescence_monitored_queue = true;
  }

  const bool recording = ShouldRecordTaskTiming(task_queue);
  // Recorded ahead of the observers, so the time they take counts as part of the task. The reading
  // in lazy_now is reused if selection has already taken one.
  if (recording) executing_task->task_timing.RecordTaskStart(lazy_now);

  if (!task_queue->should_notify_observers()) return;

  const bool was_blocked_or_low_priority = task_queue->WasBlockedOrLowPriority(task.enqueue_order);

  {
    TRACE_EVENT("disabled-by-default-sequence_manager", "SequenceManager.WillProcessTaskObservers");
    for (TaskQueue::TaskObserver& observer : main_thread_only_.task_observers) {
      observer.WillProcessTask(task, was_blocked_or_low_priority);
    }
  }

  {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.QueueNotifyWillProcessTask");
    task_queue->NotifyWillProcessTask(task, was_blocked_or_low_priority);
  }

  if (!recording) return;

  if (main_thread_only_.nesting_depth == 0) {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.WillProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : main_thread_only_.task_time_observers) {
      observer.WillProcessTask(executing_task->task_timing.start_time());
    }
  }

  {
    TRACE_EVENT("disabled-by-default-sequence_manager", "SequenceManager.QueueOnTaskStarted");
    task_queue->OnTaskStarted(task, executing_task->task_timing);
  }
}

// Closes the record that SelectNextTask opened last. The task is destroyed by the pop, after the
// observers have seen it, so references to it end here.
void SequenceManagerImpl::DidRunTask(LazyNow& lazy_now) {
  work_tracker_.AssertHasWork();
  CHECK(!main_thread_only_.task_execution_stack.empty()) << "a task ended that was never selected";

  NotifyDidProcessTask(&main_thread_only_.task_execution_stack.back(), &lazy_now);
  main_thread_only_.task_execution_stack.pop_back();

  // Queues unregistered meanwhile are freed only at the outermost level, as
  // a nested loop may still hold pointers to them.
  if (main_thread_only_.nesting_depth == 0) {
    // The map is emptied before the queues are destroyed at the end of this block. Destroying a
    // queue can run destructors that unregister further queues, and those then land in the member
    // map rather than in the one being torn down.
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete =
        std::move(main_thread_only_.queues_to_delete);
    main_thread_only_.queues_to_delete.clear();
  }
}

// Counterpart of NotifyWillProcessTask. Timing is judged from the task's own record as well as
// from the present state, because observers may have come or gone while the task ran.
void SequenceManagerImpl::NotifyDidProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskQueueImpl* task_queue = executing_task->task_queue.get();
  const Task& task = executing_task->pending_task;
  TaskTiming& timing = executing_task->task_timing;

  if (!task_queue->should_notify_observers()) return;

  {
    TRACE_EVENT("disabled-by-default-sequence_manager", "SequenceManager.QueueOnTaskCompleted");
    // The queue's hook receives the timing by pointer and runs before the end time is recorded
    // below, so it must not count on an end time being there already.
    if (timing.has_wall_time()) task_queue->OnTaskCompleted(task, &timing, lazy_now);
  }

  // A time observer added by the task itself makes `recording` true although no start was
  // recorded. Without this test an end time would be stored with no start to go with it.
  const bool valid_start = timing.state() != TaskTiming::State::kNotStarted;
  const bool recording = ShouldRecordTaskTiming(task_queue);
  if (recording && valid_start) timing.RecordTaskEnd(lazy_now);

  if (valid_start && timing.has_wall_time() && main_thread_only_.nesting_depth == 0) {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.DidProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : main_thread_only_.task_time_observers) {
      observer.DidProcessTask(timing.start_time(), timing.end_time());
    }
  }

  {
    TRACE_EVENT("disabled-by-default-sequence_manager", "SequenceManager.DidProcessTaskObservers");
    for (TaskQueue::TaskObserver& observer : main_thread_only_.task_observers) {
      observer.DidProcessTask(task);
    }
  }

  {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.QueueNotifyDidProcessTask");
    task_queue->NotifyDidProcessTask(task);
  }

  if (timing.has_wall_time() && recording && main_thread_only_.nesting_depth == 0) {
    // The comparison is strict, so a task lasting exactly the threshold emits no event. Only depth
    // 0 counts, which keeps a nested task from being reported on top of the outer task that
    // contains it.
    const TimeSpan duration = timing.wall_duration();
    if (duration > kLongTaskTraceEventThreshold) {
      TRACE_EVENT_INSTANT("fyrel", "LongTask", "duration", InSecondsF(duration));
    }
  }
}

// Answers in three ways: a default WakeUp when something can run now, nothing when no wake-up is
// needed, or the next delayed wake-up. Cancelled delayed tasks are dropped first, so that the
// thread isn't woken for a task that will not run.
std::optional<WakeUp> SequenceManagerImpl::GetPendingWakeUp(LazyNow& lazy_now,
                                                            SelectTaskOption option) {
  main_thread_only_.wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(&lazy_now);
  main_thread_only_.non_waking_wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(&lazy_now);

  // Tried before the reload, so the reload is skipped when the selector already has work.
  if (main_thread_only_.selector.GetHighestPendingPriority(option)) return WakeUp{};

  // Posts since the last selection may have raised reload flags.
  ReloadEmptyWorkQueues();
  if (main_thread_only_.selector.GetHighestPendingPriority(option)) return WakeUp{};

  if (option == SelectTaskOption::kSkipDelayedTask) return std::nullopt;

  // Only the waking queue is asked: delayed tasks in non-waking queues wait until something else
  // wakes the thread.
  std::optional<WakeUp> next_wake_up = main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
  if (!next_wake_up) return std::nullopt;
  return AdjustWakeUp(next_wake_up, &lazy_now);
}

// With a wake-up at 100 ms, a clock at 100 ms or later gives an immediate wake-up and a clock at
// 90 ms returns it unchanged. If a time domain is set, the 90 ms case returns nothing, so no real
// timer is armed for its time.
std::optional<WakeUp> SequenceManagerImpl::AdjustWakeUp(std::optional<WakeUp> wake_up,
                                                        LazyNow* lazy_now) const {
  if (!wake_up) return std::nullopt;
  // Overdue work runs now.
  if (lazy_now->Now() >= wake_up->earliest_time()) return WakeUp{};
  // The time domain decides at the idle step.
  if (main_thread_only_.time_domain) return std::nullopt;
  return wake_up;
}

// An overdue wake-up becomes a request for immediate work. In the other cases the controller's
// delayed work is replaced, and an empty value tells it that no delayed wake-up is needed.
void SequenceManagerImpl::SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) {
  const std::optional<WakeUp> adjusted = AdjustWakeUp(wake_up, lazy_now);
  if (adjusted && adjusted->is_immediate()) {
    ScheduleWork();
  } else {
    controller_->SetNextDelayedDoWork(lazy_now, adjusted);
  }
}

bool SequenceManagerImpl::HasPendingHighResolutionTasks() {
  const std::optional<WakeUp> next_wake_up =
      main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
  return next_wake_up && next_wake_up->delay_policy == DelayPolicy::kPrecise;
}

void SequenceManagerImpl::OnBeginWork() { work_tracker_.OnBeginWork(); }

// Returns true when the time domain has produced work, in which case the caller should select
// again and the housekeeping is skipped. The tracker goes idle only with an empty stack, because a
// nested loop can be idle while the task that started it is still running.
bool SequenceManagerImpl::OnIdle() {
  if (TimeDomain* time_domain = main_thread_only_.time_domain.get()) {
    const bool have_work = time_domain->MaybeFastForwardToWakeUp(
        main_thread_only_.wake_up_queue->GetNextDelayedWakeUp(),
        controller_->ShouldQuitRunLoopWhenIdle());
    if (have_work) return true;
  }
  MaybeReclaimMemory();
  if (main_thread_only_.task_execution_stack.empty()) work_tracker_.OnIdle();
  return false;
}

// Only raises a flag, since this is called during task selection; the reclaim itself waits for the
// idle step so that it doesn't delay a task.
void SequenceManagerImpl::MaybeScheduleMemoryReclaim(TickTime now) {
  if (now >= main_thread_only_.next_time_to_reclaim_memory) {
    main_thread_only_.memory_reclaim_scheduled = true;
  }
}

void SequenceManagerImpl::MaybeReclaimMemory() {
  // A thread that runs only immediate tasks may never have had the clock
  // read while selecting them, so the idle step reads it itself when no
  // selection has scheduled the reclaim yet (once per idle step).
  if (!main_thread_only_.memory_reclaim_scheduled) MaybeScheduleMemoryReclaim(NowTicks());
  if (!main_thread_only_.memory_reclaim_scheduled) return;

  TRACE_EVENT("sequence_manager", "SequenceManagerImpl::MaybeReclaimMemory");
  ReclaimMemory();
  // Read afresh after the reclaim, so the interval counts from its end and a slow reclaim doesn't
  // bring the next one closer.
  main_thread_only_.next_time_to_reclaim_memory = NowTicks() + kReclaimMemoryInterval;
  main_thread_only_.memory_reclaim_scheduled = false;
}

void SequenceManagerImpl::MaybeEmitTaskDetails(trace_event::EventContext& context,
                                               const SelectedTask& selected_task) {
  static const trace_event::TraceCategory scheduler = trace_event::LookUpCategory("scheduler");
  if (!trace_event::CategoryInstances(scheduler)) return;
  // The converter is called through a plain function pointer without a null test, so custom
  // priority settings must supply one.
  const int32_t priority =
      settings_.priority_settings.proto_priority_converter(selected_task.priority);
  context.event().AppendNested(kTrackEventSequenceManagerTask, [&](trace_event::TracedProto task) {
    // Widening through int64_t keeps the sign, as protobuf encodes a negative int32: -1 becomes 64
    // one bits and takes ten bytes, while 5 takes a single byte.
    task.AppendVarInt(kSequenceManagerTaskPriority,
                      static_cast<uint64_t>(static_cast<int64_t>(priority)));
    task.AppendVarInt(kSequenceManagerTaskQueueName,
                      static_cast<uint64_t>(static_cast<int64_t>(selected_task.task_queue_name)));
  });
}

// Tasks may have become ready while the queue was disabled, so enabling it has to ask for work.
// Behind a fence they still couldn't run, and the wake-up would be wasted.
void SequenceManagerImpl::OnTaskQueueEnabled(TaskQueueHooks* queue) {
  TaskQueueImpl* task_queue = static_cast<TaskQueueImpl*>(queue);
  if (task_queue->HasTaskToRunImmediatelyOrReadyDelayedTask() && !task_queue->BlockedByFence()) {
    ScheduleWork();
  }
}

void SequenceManagerImpl::OnWorkAvailable() { work_tracker_.OnBeginWork(); }

// Each call must be matched by OnExitNestedRunLoop. The depth is raised before the observer is
// told, so the observer already sees the manager as nested.
void SequenceManagerImpl::OnBeginNestedRunLoop() {
  ++main_thread_only_.nesting_depth;
  if (main_thread_only_.observer) main_thread_only_.observer->OnBeginNestedRunLoop();
}

void SequenceManagerImpl::OnExitNestedRunLoop() {
  --main_thread_only_.nesting_depth;
  // Leaving an inner loop, say from depth 2 to 1, returns nothing, as the deferred tasks would
  // still be nested. At depth 0, tasks deferred as A, B, C are put back as C, B, A, which leaves A
  // in front.
  if (main_thread_only_.nesting_depth == 0) {
    // The most recently deferred goes back first, each to the front of its
    // work queue, so they end up in the order in which they were deferred.
    LazyNow lazy_now(clock_.get());
    RingDeque<DeferredNonNestableTask>& deferred = main_thread_only_.non_nestable_task_queue;
    while (!deferred.empty()) {
      // Taken off the list before it is requeued, so the list is consistent while the queue's code
      // runs. The queue pointer is still good even if the queue was unregistered inside the loop,
      // since the outer task's DidRunTask, which frees such queues, has yet to come.
      DeferredNonNestableTask task = std::move(deferred.back());
      deferred.pop_back();
      // A deferred task is not reported as having waited in the queue.
      if (!task.task.queue_time.is_null()) task.task.queue_time = lazy_now.Now();
      TaskQueueImpl* task_queue = task.task_queue.get();
      task_queue->RequeueDeferredNonNestableTask(std::move(task));
    }
  }
  if (main_thread_only_.observer) main_thread_only_.observer->OnExitNestedRunLoop();
}

EnqueueOrder SequenceManagerImpl::GetNextSequenceNumber() {
  return enqueue_order_generator_.GenerateNext();
}

bool SequenceManagerImpl::GetAddQueueTimeToTasks() const { return add_queue_time_to_tasks_ != 0; }

void SequenceManagerImpl::WillQueueTask(Task* task) { controller_->WillQueueTask(task); }

void SequenceManagerImpl::ScheduleWork() {
  // A wake-up the pump could not deliver stays owed in the controller; the
  // queues' posts retry it while IsWakeUpOwed answers true.
  (void)controller_->ScheduleWork();
}

bool SequenceManagerImpl::IsWakeUpOwed() const { return controller_->IsWakeUpOwed(); }

// A time domain decides when time moves, so leeway meant for real timers is not added while one is
// set.
void SequenceManagerImpl::MaybeAddLeewayToTask(Task& task) const {
  if (!main_thread_only_.time_domain) task.leeway = GetLeewayForCurrentThread();
}

void SequenceManagerImpl::WillRequestReloadImmediateWorkQueue() {
  work_tracker_.WillRequestReloadImmediateWorkQueue();
}

SyncWorkAuthorization SequenceManagerImpl::TryAcquireSyncWorkAuthorization() {
  return work_tracker_.TryAcquireSyncWorkAuthorization();
}

// The callback holds the bare queue pointer, so the returned flag must be released before the
// queue is freed.
AtomicFlagSet::AtomicFlag SequenceManagerImpl::GetFlagToRequestReloadForEmptyQueue(
    TaskQueueImpl* queue) {
  return empty_queues_to_reload_.AddFlag(
      BindRepeating(&TaskQueueImpl::ReloadEmptyImmediateWorkQueue, queue));
}

void SequenceManagerImpl::SetQueuePriorityInSelector(TaskQueueImpl* queue,
                                                     TaskQueuePriority priority) {
  main_thread_only_.selector.SetQueuePriority(queue, priority);
}

TaskQueuePriority SequenceManagerImpl::GetDefaultPriority() const {
  return settings_.priority_settings.default_priority;
}

RefPtr<SingleThreadTaskRunner> SequenceManagerImpl::GetTaskRunner() const {
  return controller_->GetDefaultTaskRunner();
}

WeakPointer<SequenceManagerServices> SequenceManagerImpl::GetWeakPtr() {
  return weak_factory_.GetWeakPointer();
}

// Takes ownership and parks the queue instead of freeing it, because executing-task records and
// deferred tasks may still point to it. The selector lets go of the queue first, while its work
// queues still exist. Parked queues are freed when a task next ends at depth 0.
void SequenceManagerImpl::UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue) {
  TRACE_EVENT("sequence_manager", "SequenceManagerImpl::UnregisterTaskQueue", "queue_name",
              queue ? queue->GetName() : nullptr);
  CHECK(queue);
  main_thread_only_.selector.RemoveQueue(queue.get());
  queue->UnregisterTaskQueue();
  main_thread_only_.active_queues.erase(queue.get());
  // The address is saved first because the assignment below moves from `queue`.
  TaskQueueImpl* const key = queue.get();
  // An entry already under this address is replaced and freed.
  main_thread_only_.queues_to_delete[key] = std::move(queue);
}

MessagePump* SequenceManagerImpl::GetMessagePump() const {
  return controller_->GetBoundMessagePump();
}

bool SequenceManagerImpl::IsType(MessagePumpType type) const {
  return settings_.message_loop_type == type;
}

void SequenceManagerImpl::AddDestructionObserver(
    CurrentThread::DestructionObserver* destruction_observer) {
  main_thread_only_.destruction_observers.AddObserver(destruction_observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(
    CurrentThread::DestructionObserver* destruction_observer) {
  main_thread_only_.destruction_observers.RemoveObserver(destruction_observer);
}

// All parts are described against a single clock reading, so the delays shown are comparable.
// Parked queues are listed apart from active ones, and the time domain's entry is an empty
// dictionary when none is set.
ValueDict SequenceManagerImpl::AsValueWithSelectorResult(WorkQueue* selected_work_queue,
                                                         bool force_verbose) const {
  const TickTime now = NowTicks();
  ValueDict state;

  ValueList active_queues;
  for (const TaskQueueImpl* queue : main_thread_only_.active_queues) {
    active_queues.AppendDict(queue->AsValue(now, force_verbose));
  }
  state.SetList("active_queues", std::move(active_queues));

  ValueList queues_to_delete;
  for (const auto& [address, queue] : main_thread_only_.queues_to_delete) {
    queues_to_delete.AppendDict(queue->AsValue(now, force_verbose));
  }
  state.SetList("queues_to_delete", std::move(queues_to_delete));

  state.SetDict("selector", main_thread_only_.selector.AsValue());

  if (selected_work_queue) {
    const TaskQueueImpl* selected_queue =
        static_cast<const TaskQueueImpl*>(selected_work_queue->task_queue());
    state.SetCString("selected_queue", selected_queue->GetName());
    state.SetCString("work_queue_name", selected_work_queue->name());
  }

  state.SetDict("time_domain", main_thread_only_.time_domain
                                   ? main_thread_only_.time_domain->AsValue()
                                   : ValueDict());
  state.SetDict("wake_up_queue", main_thread_only_.wake_up_queue->AsValue(now));
  state.SetDict("non_waking_wake_up_queue",
                main_thread_only_.non_waking_wake_up_queue->AsValue(now));
  return state;
}

// Takes the whole description before the event is written; a null work queue is allowed and means
// that nothing was selected.
void SequenceManagerImpl::EmitSnapshot(WorkQueue* selected_work_queue) const {
  const ValueDictTraceArgument snapshot(AsValueWithSelectorResult(selected_work_queue, false));
  trace_event::EmitTraceEvent(TRACE_CATEGORY("disabled-by-default-sequence_manager.debug"),
                              "SequenceManager", trace_event::EventType::kUnspecified,
                              TickTime::Now(), [&](trace_event::EventContext& context) {
                                context.SetLegacyEvent('O', trace_event::kTraceEventFlagHasId,
                                                       TraceId(this));
                                context.AddDebugAnnotation("snapshot", snapshot);
                              });
}

}  // namespace base::sequence_manager
