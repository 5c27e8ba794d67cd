/*
 * Takes tasks from threads, keeps them in order and hands them to one bound thread. Immediate
 * posts are appended to an incoming deque under `any_thread_lock_` and later swapped whole into
 * the immediate work queue; delayed posts wait in a heap owned by the bound thread and move to the
 * delayed work queue once due. Flags that posting threads need are copied from the bound thread's
 * state by UpdateCrossThreadState(). Runners reach the queue through a shared poster, which
 * refuses posts before construction is complete and after unregistration. Fences hold tasks back
 * by comparing their order numbers.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/strings/string_format.h"
#include "base/task/scoped_defer_task_posting.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/delayed_task_handle_delegate.h"
#include "base/task/sequence_manager/sequence_manager_services.h"
#include "base/task/sequence_manager/task_queue_task_runner.h"
#include "base/task/sequence_manager/task_timing.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_token.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/scoped_allow_base_sync_primitives.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Track-event field of the disabled-queue report, and its message's fields.
constexpr uint32_t kTrackEventTaskPostedToDisabledQueue = 1005;
constexpr uint32_t kTimeSinceDisabledMs = 2;
constexpr uint32_t kIpcHash = 3;
constexpr uint32_t kSourceLocationIid = 4;

// Maps the two extreme spans to infinities, so that a saturated value is not reported as a large
// finite number. Other spans keep their fraction: 1500 microseconds give 1.5.
double InMillisecondsWithInfinities(TimeSpan span) {
  if (span.is_max()) return std::numeric_limits<double>::infinity();
  if (span.is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(span.InMicroseconds()) / 1000.0;
}

// Same mapping in seconds: 2,500,000 microseconds give 2.5, and the extreme spans give infinities.
double InSecondsWithInfinities(TimeSpan span) {
  if (span.is_max()) return std::numeric_limits<double>::infinity();
  if (span.is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(span.InMicroseconds()) / 1000000.0;
}

// The snapshots' integers are 32-bit: larger values are truncated.
int32_t AsSnapshotInt(uint64_t value) { return static_cast<int32_t>(value); }

}  // namespace

// GuardedTaskPoster ---------------------------------------------------------

GuardedTaskPoster::GuardedTaskPoster(TaskQueueImpl* outer) : outer_(outer) {}

GuardedTaskPoster::~GuardedTaskPoster() = default;

// Returns false, with the task destroyed unqueued, when the poster is not accepting operations.
// True means only that the task was queued; it can still be dropped if the queue is unregistered
// before it runs.
bool GuardedTaskPoster::PostTask(PostedTask task) {
  // Posts made while this one is being queued (by code the queue calls)
  // wait until it is done.
  ScopedDeferTaskPosting defer_task_posting;
  // The token lives to the end of the function, and ShutdownAndWaitForZeroOperations() waits for
  // it. That is what keeps `outer_` usable here without a lock.
  OperationToken operation = operations_controller_.TryBeginOperation();
  if (!operation) return false;
  outer_->PostTask(std::move(task));
  return true;
}

// Works like PostTask() but leaves the caller a handle. The handle owns the delegate while the
// task carries only a weak pointer to it, so dropping the handle can be noticed from the task's
// side. A refused post returns an empty handle.
DelayedTaskHandle GuardedTaskPoster::PostCancelableTask(PostedTask task) {
  ScopedDeferTaskPosting defer_task_posting;
  OperationToken operation = operations_controller_.TryBeginOperation();
  if (!operation) return DelayedTaskHandle();
  auto delegate = std::make_unique<DelayedTaskHandleDelegate>(outer_.get());
  // Linked before the task is moved into the queue, because another thread's post may be taken up
  // by the bound thread as soon as PostTask() has appended it.
  task.delayed_task_handle_delegate = delegate->GetWeakPtr();
  outer_->PostTask(std::move(task));
  return DelayedTaskHandle(std::move(delegate));
}

// Runs the task on the calling thread if the manager grants the sequence and the queue is enabled,
// and otherwise posts it. True therefore covers both "already run" and "queued". The operation
// token spans the callback, so unregistering the queue from elsewhere waits until a synchronous
// run is over.
bool GuardedTaskPoster::RunOrPostTask(PostedTask task) {
  OperationToken operation = operations_controller_.TryBeginOperation();
  if (!operation) return false;
  TaskQueueImpl* const queue = outer_.get();
  SyncWorkAuthorization authorization =
      queue->sequence_manager_->TryAcquireSyncWorkAuthorization();
  bool is_enabled = false;
  if (authorization) {
    // The caller need not be the bound thread, so the enabled flag is read from the copy kept
    // under the lock. The lock is released before the callback runs, since the callback may post
    // to this queue and would take it again.
    AutoLock lock(queue->any_thread_lock_);
    is_enabled = queue->any_thread_.is_enabled;
  }
  // PostTask() begins an operation of its own, so this can still return false if shutdown starts
  // between the two.
  if (!authorization || !is_enabled) return PostTask(std::move(task));

  // The sequence is idle and stays so while the authorization lives: run
  // the task here, as a task of the sequence.
  OnceClosure callback = std::move(task.callback);
  // Fetched from the manager before the callback runs; it becomes the sequence's current default
  // runner for the duration of the callback.
  RefPtr<SingleThreadTaskRunner> default_runner = queue->sequence_manager_->GetTaskRunner();
  const RefPtr<AssociatedThreadId>& associated_thread = queue->associated_thread_;
  {
    internal::TaskScope task_scope(associated_thread->GetBoundSequenceToken(),
                                   /*is_thread_bound=*/false,
                                   /*is_running_synchronously=*/true);
    // No single-thread runner is offered during the run, because the callback is on the caller's
    // thread and not on the bound one. Code that needs only sequencing finds the runner set in the
    // next scope.
    SingleThreadTaskRunner::CurrentDefaultScope single_thread_scope(nullptr,
                                                                    kLenientCurrentDefault);
    SequencedTaskRunner::CurrentDefaultScope sequenced_scope(std::move(default_runner));
    // Start and end bracket the callback on the same thread record that main_thread() consults
    // through CheckSynchronousRunThread(), so queue code called from the callback is checked
    // against this run. The end comes before the default-runner scopes unwind.
    associated_thread->StartSynchronousRun();
    std::move(callback).Run();
    associated_thread->EndSynchronousRun();
  }
  return true;
}

// Called by the TaskQueueImpl constructor as its last step, and only when there is a manager.
// Until then every operation is refused.
void GuardedTaskPoster::StartAcceptingOperations() {
  operations_controller_.StartAcceptingOperations();
}

// Closes the gate first and then blocks until the operations already begun are finished. The
// caller must not hold `any_thread_lock_`, since a post in progress may need it to finish.
void GuardedTaskPoster::ShutdownAndWaitForZeroOperations() {
  operations_controller_.ShutdownAndWaitForZeroOperations();
  // No operation can run any more, so nothing reads the queue.
  outer_ = nullptr;
}

// TaskQueueImpl: construction -----------------------------------------------

TaskQueueImpl::AnyThreadState::AnyThreadState() = default;
TaskQueueImpl::AnyThreadState::~AnyThreadState() = default;

// Each work queue keeps a pointer back to the queue and a type that tells immediate from delayed
// work. `wake_up_queue` may be null, which is why it is tested wherever it is used.
TaskQueueImpl::MainThreadState::MainThreadState(TaskQueueImpl* task_queue,
                                                WakeUpQueue* wake_up_queue)
    : wake_up_queue(wake_up_queue),
      delayed_work_queue(
          std::make_unique<WorkQueue>(task_queue, "delayed", WorkQueue::QueueType::kDelayed)),
      immediate_work_queue(std::make_unique<WorkQueue>(task_queue, "immediate",
                                                       WorkQueue::QueueType::kImmediate)) {}

TaskQueueImpl::MainThreadState::~MainThreadState() = default;

// Must run on the bound thread, because UpdateCrossThreadState() goes through main_thread().
// Without a manager the queue makes a thread record of its own, and its reload handle stays as
// default-constructed.
TaskQueueImpl::TaskQueueImpl(SequenceManagerServices* sequence_manager,
                             WakeUpQueue* wake_up_queue, const TaskQueue::Spec& spec)
    : name_(spec.name),
      sequence_manager_(sequence_manager),
      associated_thread_(sequence_manager ? sequence_manager->associated_thread()
                                          : AssociatedThreadId::CreateBound()),
      task_poster_(MakeRefCounted<GuardedTaskPoster>(this)),
      main_thread_state_(this, wake_up_queue),
      should_monitor_quiescence_(spec.should_monitor_quiescence),
      should_notify_observers_(spec.should_notify_observers),
      delayed_fence_allowed_(spec.delayed_fence_allowed) {
  if (sequence_manager) {
    empty_queues_to_reload_handle_ = sequence_manager->GetFlagToRequestReloadForEmptyQueue(this);
  }
  task_runner_ = MakeRefCounted<TaskQueueTaskRunner>(task_poster_, associated_thread_, 0);
  {
    // The posting threads' flags are filled in before the poster opens, so the first post already
    // sees whether the work queue is empty and whether a wake-up is useful.
    AutoLock lock(any_thread_lock_);
    UpdateCrossThreadState();
  }
  // Without a manager nothing could take the tasks: every post is refused.
  if (sequence_manager) task_poster_->StartAcceptingOperations();
}

// Members go in reverse order: the weak factory, the default runner, the
// reload flag, the bound thread's state, the posting threads' state, then
// the poster (which runners may still hold), the thread record and the
// manager pointer.
TaskQueueImpl::~TaskQueueImpl() = default;

// The way to the bound thread's state, which no lock protects: the thread check made here takes
// the lock's place. Reaching for `main_thread_state_` directly would bypass that check.
TaskQueueImpl::MainThreadState& TaskQueueImpl::main_thread() {
  associated_thread_->CheckSynchronousRunThread();
  return main_thread_state_;
}

const TaskQueueImpl::MainThreadState& TaskQueueImpl::main_thread() const {
  associated_thread_->CheckSynchronousRunThread();
  return main_thread_state_;
}

// Needs a manager, since it asks it for the clock. Callers make one LazyNow and pass it along, so
// that the steps of one operation work with the same time.
LazyNow TaskQueueImpl::MakeLazyNow() const { return LazyNow(sequence_manager_->GetTickClock()); }

// Posting --------------------------------------------------------------------

void TaskQueueImpl::PostTask(PostedTask task) {
  if (!task.is_delayed()) {
    PostImmediateTask(std::move(task));
    return;
  }
  // The bound thread can push straight into the delayed heap. Other threads must not touch that
  // heap, so their task goes there by way of an immediate task.
  PostDelayedTask(std::move(task), associated_thread_->IsBoundToCurrentThread());
}

// Numbers and appends the task under `any_thread_lock_`, and asks for a wake-up only after
// releasing it. Runs on the thread that posts, so it reads nothing of the bound thread's state and
// relies on the copies in `any_thread_`.
void TaskQueueImpl::PostImmediateTask(PostedTask task) {
  // Checked at the post, where the caller is still on the stack, and not later when the task would
  // run.
  CHECK(task.callback) << "posting an empty closure";
  bool should_schedule_work = false;
  {
    AutoLock lock(any_thread_lock_);
    TickTime queue_time;
    // The clock is read only when somebody uses the result: the manager asked for queue times, or
    // a delayed fence may have to compare them in TakeImmediateIncomingQueueTasks(). Otherwise
    // `queue_time` stays null.
    if (sequence_manager_->GetAddQueueTimeToTasks() || delayed_fence_allowed_) {
      queue_time = sequence_manager_->NowTicks();
    }
    // Drawn under the lock: the tasks of one queue carry increasing numbers
    // in incoming-queue order.
    const EnqueueOrder sequence_number = sequence_manager_->GetNextSequenceNumber();
    // Read before the append below, which makes the queue non-empty. If tasks A and B are posted
    // to an idle queue, A sees true and requests the reload, while B sees false and is taken along
    // by the same reload.
    const bool was_empty = any_thread_.immediate_incoming_queue.empty();
    // The task is complete (annotated, seen by the handlers) when it is
    // appended; all of it happens under the lock, so no reader can tell the
    // difference from annotating it in place.
    Task pending_task(std::move(task), sequence_number, sequence_number, queue_time);
    sequence_manager_->WillQueueTask(&pending_task);
    ReportTaskPostedToDisabledQueueFromAnyThread(pending_task);
    for (const OnTaskPostedEntry& entry : any_thread_.on_task_posted_handlers) {
      // Handlers run on the posting thread with `any_thread_lock_` held. A handler that posts to
      // this queue, or adds or removes a handler on it, would try to take the lock a second time.
      entry.callback.Run(pending_task);
    }
    any_thread_.immediate_incoming_queue.push_back(std::move(pending_task));

    // Only the post that makes the bound thread's immediate work empty queue
    // runnable asks for a reload and a wake-up; later posts find the
    // incoming queue non-empty and add nothing but the append.
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      sequence_manager_->WillRequestReloadImmediateWorkQueue();
      empty_queues_to_reload_handle_.SetActive(true);
      // The flag is false for a disabled queue, and for a fenced one without a throttler. The
      // reload is still requested in that case, so the task is found once the queue is next worked
      // on.
      should_schedule_work = any_thread_.post_immediate_task_should_schedule_work;
    }
  }
  // A post to a non-empty queue normally needs no wake-up, but when the
  // last one failed the thread may be asleep with that work pending: ask
  // again (one atomic load on the posting path).
  if (should_schedule_work || sequence_manager_->IsWakeUpOwed()) sequence_manager_->ScheduleWork();
  // Stays outside the block above, because TraceQueueSize() takes the lock itself.
  TraceQueueSize();
}

// Refreshes what posting threads may know about the bound thread's state. The caller must be on
// the bound thread and hold `any_thread_lock_`, and must call this after changing the immediate
// work queue's emptiness, the enabled flag, the fence or the throttler. For an enabled queue with
// a fence, the wake-up flag is false without a throttler and true with one.
void TaskQueueImpl::UpdateCrossThreadState() {
  const MainThreadState& main = main_thread();
  any_thread_.immediate_work_queue_empty = main.immediate_work_queue->Empty();
  any_thread_.is_enabled = main.is_enabled;
  // A fence holds new tasks back, so waking the thread for them is useless
  // (a throttler decides wake-ups itself).
  any_thread_.post_immediate_task_should_schedule_work =
      main.throttler ? IsQueueEnabled() : IsQueueEnabled() && !main.current_fence;
}

// Fixes the run time on the calling thread, so time spent travelling to the bound thread does not
// lengthen the delay. `on_main_thread` must match the calling thread, since true leads straight
// into the unlocked heap.
void TaskQueueImpl::PostDelayedTask(PostedTask task, bool on_main_thread) {
  CHECK(task.callback) << "posting an empty closure";
  LazyNow lazy_now = MakeLazyNow();
  Task pending_task = MakeDelayedTask(std::move(task), &lazy_now);
  if (!on_main_thread) {
    PushOntoDelayedIncomingQueue(std::move(pending_task));
    return;
  }
  sequence_manager_->MaybeAddLeewayToTask(pending_task);
  sequence_manager_->WillQueueTask(&pending_task);
  ReportTaskPostedToDisabledQueueFromMainThread(pending_task);
  main_thread().delayed_incoming_queue.push(std::move(pending_task));
  // The new task may have become the top of the heap, so the wake-up is recomputed after the push.
  // If the top is unchanged, SetNextWakeUp() finds an equal wake-up and does nothing.
  UpdateWakeUp(&lazy_now);
  TraceQueueSize();
}

// Turns either form of delay into an absolute run time. At time 1000 ms, a delay of 50 ms and a
// run time of 1050 ms both end as run time 1050 ms and delay 50 ms. The task gets its sequence
// number now but no enqueue order; MoveReadyDelayedTasksToWorkQueue() assigns that when it is due.
Task TaskQueueImpl::MakeDelayedTask(PostedTask task, LazyNow* lazy_now) {
  const EnqueueOrder sequence_number = sequence_manager_->GetNextSequenceNumber();
  TimeSpan delay;
  if (const TimeSpan* posted_delay = std::get_if<TimeSpan>(&task.delay_or_delayed_run_time)) {
    delay = *posted_delay;
    task.delay_or_delayed_run_time = lazy_now->Now() + delay;
  } else {
    // A run time already past gives a negative delay. That is accepted: the task is simply due at
    // the next look at the heap.
    delay = std::get<TickTime>(task.delay_or_delayed_run_time) - lazy_now->Now();
  }
  // Precise timing is kept only for delays strictly below the limit. A delay equal to it already
  // becomes flexible, though still never earlier than asked.
  if (task.delay_policy == DelayPolicy::kPrecise && delay >= kMaxPreciseDelay) {
    task.delay_policy = DelayPolicy::kFlexibleNoSooner;
  }
  // The process keeps the explicit high-resolution timer switch on, so no
  // delayed task asks for a high-resolution wake-up.
  return Task(std::move(task), sequence_number, EnqueueOrder(), lazy_now->Now(),
              WakeUpResolution::kLow);
}

// Used when the poster is not on the bound thread. The delayed task is announced and reported
// here, on the posting thread, and then wrapped in a carrier that gets a sequence number of its
// own.
void TaskQueueImpl::PushOntoDelayedIncomingQueue(Task task) {
  sequence_manager_->WillQueueTask(&task);
  {
    // Held just for the report, which reads `any_thread_`. PostImmediateTask() below takes the
    // same lock, so it must be free again by then.
    AutoLock lock(any_thread_lock_);
    ReportTaskPostedToDisabledQueueFromAnyThread(task);
  }
  // The delayed incoming queue belongs to the bound thread: the task travels
  // there as an ordinary, non-nestable immediate task. The carrier holds the
  // queue without a reference; unregistration destroys the carrier with the
  // queue's other tasks.
  RefPtr<TaskRunner> task_runner = task.task_runner;
  // The runner and the type are copied out first, because the call below moves the task into the
  // closure and the order in which its arguments are evaluated is not fixed.
  const TaskType task_type = task.task_type;
  PostImmediateTask(PostedTask(
      std::move(task_runner),
      BindOnce(&TaskQueueImpl::ScheduleDelayedTaskOnMainThread, this, std::move(task)),
      FIXED_LOCATION("PushOntoDelayedIncomingQueue",
                     "..\\..\\base\\task\\sequence_manager\\task_queue_impl.cc", 560),
      TimeSpan(), /*nestable=*/false, task_type));
}

// Body of the carrier task: puts the delayed task into the heap on the bound thread. The carrier
// may have waited long enough for the task to be due, in which case it goes on to the work queue
// at once.
void TaskQueueImpl::ScheduleDelayedTaskOnMainThread(Task task) {
  // Done before the due test below, which asks for the earliest run time, and before the push,
  // since the heap must not have its entries changed afterwards.
  sequence_manager_->MaybeAddLeewayToTask(task);
  const TickTime now = sequence_manager_->NowTicks();
  LazyNow lazy_now(now);
  if (task.earliest_delayed_run_time() <= now) {
    // Already due: through the same path and ordering rules as every other
    // due delayed task.
    task.delayed_run_time = now;
    main_thread().delayed_incoming_queue.push(std::move(task));
    // A fresh number places the task behind work that was enqueued before this moment. The call
    // also updates the wake-up, so only the other branch has to do that itself.
    MoveReadyDelayedTasksToWorkQueue(&lazy_now, sequence_manager_->GetNextSequenceNumber());
  } else {
    main_thread().delayed_incoming_queue.push(std::move(task));
    UpdateWakeUp(&lazy_now);
  }
  TraceQueueSize();
}

// Reports of posts to a disabled queue ------------------------------------

void TaskQueueImpl::ReportTaskPostedToDisabledQueueFromMainThread(const Task& task) {
  // Reads the bound thread's own fields, so no lock is needed. A report requires an IPC hash, the
  // reporting flag, a known time of disabling and a queue that is still disabled.
  const MainThreadState& main = main_thread();
  if (task.ipc_hash == 0 || !main.should_report_posted_tasks_when_disabled) return;
  if (!main.disabled_time || main.is_enabled) return;
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-lifecycles")) return;
  ReportTaskPostedToDisabledQueue(task, *main.disabled_time);
}

// Same conditions as the form above, read from the shared copies. The caller must hold
// `any_thread_lock_`, as PostImmediateTask() and PushOntoDelayedIncomingQueue() do.
void TaskQueueImpl::ReportTaskPostedToDisabledQueueFromAnyThread(const Task& task) {
  // Both forms report when the should-report flag is set.
  if (task.ipc_hash == 0 || !any_thread_.should_report_posted_tasks_when_disabled) return;
  if (!any_thread_.disabled_time || any_thread_.is_enabled) return;
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-lifecycles")) return;
  ReportTaskPostedToDisabledQueue(task, *any_thread_.disabled_time);
}

void TaskQueueImpl::ReportTaskPostedToDisabledQueue(const Task& task, TickTime disabled_time) {
  const TimeSpan since_disabled = sequence_manager_->NowTicks() - disabled_time;
  // The elapsed time is cast to an unsigned integer below, where a negative span would turn into a
  // huge number.
  CHECK(since_disabled >= TimeSpan()) << "a queue disabled in the future";
  TRACE_EVENT_INSTANT(
      "disabled-by-default-lifecycles", "task_posted_to_disabled_queue",
      [&](trace_event::EventContext& context) {
        // Interned before the nested message is opened, so that the message carries only the
        // resulting id.
        const uint64_t location_iid = context.InternSourceLocation(task.posted_from);
        context.event().AppendNested(
            kTrackEventTaskPostedToDisabledQueue, [&](trace_event::TracedProto report) {
              report.AppendVarInt(kTimeSinceDisabledMs,
                                  static_cast<uint64_t>(since_disabled.InMilliseconds()));
              report.AppendVarInt(kIpcHash, task.ipc_hash);
              report.AppendVarInt(kSourceLocationIid, location_iid);
            });
      });
}

// The queue's TaskQueue operations -----------------------------------------

std::unique_ptr<TaskQueue::QueueEnabledVoter> TaskQueueImpl::CreateQueueEnabledVoter() {
  // Voters hold a weak pointer and may outlive the queue; UnregisterTaskQueue() invalidates the
  // pointers as its first step.
  return std::make_unique<QueueEnabledVoter>(voter_weak_factory_.GetWeakPointer());
}

// Only the counts change here, and the queue's enabled flag stays as it is. Voters joining with
// true and then false add 2 to the voter count and 1 to the enabled count.
void TaskQueueImpl::AddQueueEnabledVoter(bool vote, QueueEnabledVoter&) {
  MainThreadState& main = main_thread();
  ++main.voter_count;
  if (vote) ++main.enabled_voter_count;
}

bool TaskQueueImpl::IsQueueEnabled() const { return main_thread().is_enabled; }

// Looks at the bound thread's three containers first and takes the lock only if all are empty.
// Delayed tasks that are not yet due count as well, so a queue with nothing to run now may still
// be non-empty.
bool TaskQueueImpl::IsEmpty() const {
  const MainThreadState& main = main_thread();
  if (!main.delayed_work_queue->Empty() || !main.delayed_incoming_queue.empty() ||
      !main.immediate_work_queue->Empty()) {
    return false;
  }
  AutoLock lock(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

// A delayed task still on its way from another thread is counted through its carrier, which sits
// in the incoming queue. Cancelled tasks count until they are removed.
uint64_t TaskQueueImpl::GetNumberOfPendingTasks() const {
  const MainThreadState& main = main_thread();
  uint64_t count = main.delayed_work_queue->Size() + main.delayed_incoming_queue.size() +
                   main.immediate_work_queue->Size();
  AutoLock lock(any_thread_lock_);
  return count + any_thread_.immediate_incoming_queue.size();
}

// Unlike IsEmpty(), ignores delayed tasks whose time has not come. UpdateWakeUp() passes the
// answer to the throttler. Work queues count whether or not a fence blocks them.
bool TaskQueueImpl::HasTaskToRunImmediatelyOrReadyDelayedTask() const {
  const MainThreadState& main = main_thread();
  if (!main.delayed_work_queue->Empty() || !main.immediate_work_queue->Empty()) return true;
  // The plain run time, not the earliest one: a task that prefers to run
  // early is not ready before its time.
  if (!main.delayed_incoming_queue.empty() &&
      main.delayed_incoming_queue.top().delayed_run_time <= sequence_manager_->NowTicks()) {
    return true;
  }
  AutoLock lock(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

// Describes the wake-up that the top of the delayed heap needs, before any throttling. An empty
// heap or a disabled queue wants none.
std::optional<WakeUp> TaskQueueImpl::GetNextDesiredWakeUp() {
  const MainThreadState& main = main_thread();
  if (main.delayed_incoming_queue.empty() || !main.is_enabled) return std::nullopt;
  const Task& top = main.delayed_incoming_queue.top();
  const TaskQueuePriority priority = GetQueuePriority();
  // Smaller numbers are more urgent. With a default of 5, priorities 3 and 5 pass this test, while
  // 6 fails it and loses high resolution and precise timing.
  const bool at_least_default_priority = priority <= sequence_manager_->GetDefaultPriority();
  WakeUp wake_up{top.delayed_run_time, top.leeway, WakeUpResolution::kLow, top.delay_policy};
  // Asked of the heap as a whole and not of its top: one high-resolution task anywhere in it is
  // enough.
  if (main.delayed_incoming_queue.has_pending_high_resolution_tasks() &&
      at_least_default_priority) {
    wake_up.resolution = WakeUpResolution::kHigh;
  }
  // A queue less urgent than the default does not get precise wake-ups.
  if (wake_up.delay_policy == DelayPolicy::kPrecise && !at_least_default_priority) {
    wake_up.delay_policy = DelayPolicy::kFlexibleNoSooner;
  }
  return wake_up;
}

const char* TaskQueueImpl::GetName() const { return QueueNameToString(name_); }

void TaskQueueImpl::SetQueuePriority(TaskQueuePriority priority) {
  // Read before the selector is told, because the priority is not stored separately:
  // GetQueuePriority() derives it from the work queue's set index.
  const TaskQueuePriority previous = GetQueuePriority();
  if (priority == previous) return;
  sequence_manager_->SetQueuePriorityInSelector(this, priority);
  LazyNow lazy_now = MakeLazyNow();
  // Resolution and delay policy of the wake-up depend on the priority, so the scheduled one may be
  // out of date even though the heap has not changed.
  UpdateWakeUp(&lazy_now);
  const TaskQueuePriority default_priority = sequence_manager_->GetDefaultPriority();
  MainThreadState& main = main_thread();
  if (priority > default_priority) {
    // Every task of a low-priority queue counts as having waited.
    main.unblocked_at_default_priority_enqueue_order = EnqueueOrder::max();
  } else if (previous > default_priority) {
    // Back at default priority or better, only tasks enqueued before this number count as having
    // waited. With a default of 5, going from 7 to 5 lands here, 5 to 7 takes the branch above,
    // and 5 to 3 changes nothing.
    main.unblocked_at_default_priority_enqueue_order = sequence_manager_->GetNextSequenceNumber();
  }
}

// Needs the immediate work queue, so it must not be called once the queue is unregistered.
TaskQueuePriority TaskQueueImpl::GetQueuePriority() const {
  return static_cast<TaskQueuePriority>(main_thread().immediate_work_queue->work_queue_set_index());
}

void TaskQueueImpl::AddTaskObserver(TaskObserver* task_observer) {
  main_thread().task_observers.AddObserver(task_observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* task_observer) {
  main_thread().task_observers.RemoveObserver(task_observer);
}

// Fences ---------------------------------------------------------------------

void TaskQueueImpl::InsertFence(InsertFencePosition position) {
  // A fence made now takes the next sequence number. If the last task got 6, the fence gets a
  // higher number such as 7: tasks up to 6 may run, and those posted later wait.
  const Fence fence = position == InsertFencePosition::kNow
                          ? Fence::CreateWithEnqueueOrder(sequence_manager_->GetNextSequenceNumber())
                          : Fence::BlockingFence();
  InsertFence(fence);
}

// Replaces whatever fence is present, whether active or still waiting for its time. Moving a fence
// forward can release tasks, so the work queues and the incoming queue are each checked for work
// that has become runnable.
void TaskQueueImpl::InsertFence(Fence fence) {
  MainThreadState& main = main_thread();
  main.delayed_fence.reset();
  const std::optional<Fence> previous = main.current_fence;
  main.current_fence = fence;
  bool unblocked = main.immediate_work_queue->InsertFence(fence);
  // A separate statement and not a short-circuited expression: the delayed work queue must receive
  // the fence even when the immediate one already reported being unblocked.
  if (main.delayed_work_queue->InsertFence(fence)) unblocked = true;
  {
    AutoLock lock(any_thread_lock_);
    // A later fence lets through the tasks that the old one held back and
    // that are still waiting in the incoming queue.
    if (!unblocked && previous && previous->task_order() < fence.task_order() &&
        !any_thread_.immediate_incoming_queue.empty()) {
      // The front is enough, since numbers rise through the incoming queue. With the fence moved
      // from 10 to 20, a front at 15 is released; one at 25 stays blocked, and one at 8 was not
      // blocked before.
      const TaskOrder front = any_thread_.immediate_incoming_queue.front().task_order();
      if (front > previous->task_order() && front < fence.task_order()) unblocked = true;
    }
    UpdateCrossThreadState();
  }
  if (IsQueueEnabled() && unblocked) {
    // Both calls come after the lock is released and the shared flags are refreshed, so a thread
    // woken by them sees the new fence.
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

// Only records a time. The fence takes effect when a delayed task with a run time at or after it
// becomes ready, or when an immediate task with such a queue time is taken over.
void TaskQueueImpl::InsertFenceAt(TickTime time) {
  // Must come first: RemoveFence() also clears `delayed_fence` and would wipe out the new time.
  RemoveFence();
  main_thread().delayed_fence = time;
}

// Drops the active fence and a pending delayed one alike. Tasks are released only if something
// really was held back, so removing a fence from an idle queue wakes nobody.
void TaskQueueImpl::RemoveFence() {
  MainThreadState& main = main_thread();
  const std::optional<Fence> previous = main.current_fence;
  main.current_fence.reset();
  main.delayed_fence.reset();
  bool unblocked = main.immediate_work_queue->RemoveFence();
  if (main.delayed_work_queue->RemoveFence()) unblocked = true;
  {
    AutoLock lock(any_thread_lock_);
    // With the old fence at 10, a front at 15 was waiting for this removal. A front at 8 was
    // runnable all along and needs no new wake-up.
    if (!unblocked && previous && !any_thread_.immediate_incoming_queue.empty() &&
        any_thread_.immediate_incoming_queue.front().task_order() > previous->task_order()) {
      unblocked = true;
    }
    UpdateCrossThreadState();
  }
  if (unblocked && IsQueueEnabled()) {
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

// A delayed fence counts as active once its time has passed, even though no task has yet arrived
// to turn it into a real one.
bool TaskQueueImpl::HasActiveFence() {
  const MainThreadState& main = main_thread();
  if (main.delayed_fence && *main.delayed_fence < sequence_manager_->NowTicks()) return true;
  return main.current_fence.has_value();
}

// True only if nothing in the queue can run because of the fence: both work queues must be
// blocked, and the incoming queue must be empty or start behind the fence. With a fence at 10, an
// incoming front at 8 makes the answer false.
bool TaskQueueImpl::BlockedByFence() const {
  const MainThreadState& main = main_thread();
  if (!main.current_fence) return false;
  if (!main.immediate_work_queue->BlockedByFence() || !main.delayed_work_queue->BlockedByFence()) {
    return false;
  }
  AutoLock lock(any_thread_lock_);
  if (any_thread_.immediate_incoming_queue.empty()) return true;
  return any_thread_.immediate_incoming_queue.front().task_order() >
         main.current_fence->task_order();
}

// The first ready task at or past the fence's time becomes the fence. With a fence at 100 ms, a
// task due at 90 passes, one due at 120 sets the fence at its own order, and later ones return
// early here. The task must already have its enqueue order.
void TaskQueueImpl::ActivateDelayedFenceIfNeeded(const Task& task) {
  MainThreadState& main = main_thread();
  if (!main.delayed_fence || task.delayed_run_time < *main.delayed_fence) return;
  InsertFence(Fence(task.task_order()));
  main.delayed_fence.reset();
}

// Marks this moment with a fresh number, so that the tasks enqueued before it are recognised as
// having waited. A queue below default priority keeps its own marker, which SetQueuePriority() has
// set to the maximum.
void TaskQueueImpl::OnQueueUnblocked() {
  MainThreadState& main = main_thread();
  main.unblocked_enqueue_order = sequence_manager_->GetNextSequenceNumber();
  if (GetQueuePriority() <= sequence_manager_->GetDefaultPriority()) {
    main.unblocked_at_default_priority_enqueue_order = main.unblocked_enqueue_order;
  }
}

// With the marker at 20, a task enqueued at 18 counts as held back and one at 25 does not. While
// the priority is low the marker is the maximum, so both do.
bool TaskQueueImpl::WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const {
  return enqueue_order < main_thread().unblocked_at_default_priority_enqueue_order;
}

// Throttler, wake-ups, runners and handlers --------------------------------

void TaskQueueImpl::SetThrottler(Throttler* throttler) { main_thread().throttler = throttler; }

// Recomputes the wake-up after clearing the pointer, because the scheduled one may be later than
// the tasks need, as allowed by the throttler.
void TaskQueueImpl::ResetThrottler() {
  main_thread().throttler = nullptr;
  LazyNow lazy_now = MakeLazyNow();
  UpdateWakeUp(&lazy_now);
}

// Call this after anything that can change the next wake-up: the top of the heap, the priority or
// the throttler. It goes from the wake-up the tasks want, through the throttler's decision, to the
// wake-up queue.
void TaskQueueImpl::UpdateWakeUp(LazyNow* lazy_now) {
  std::optional<WakeUp> wake_up = GetNextDesiredWakeUp();
  MainThreadState& main = main_thread();
  // The throttler is consulted even when no delayed task wants a wake-up, since it may want one
  // for immediate work. A disabled queue bypasses it, and the empty request cancels the scheduled
  // wake-up.
  if (main.throttler && IsQueueEnabled()) {
    wake_up = main.throttler->GetNextAllowedWakeUp(lazy_now, wake_up,
                                                   HasTaskToRunImmediatelyOrReadyDelayedTask());
  }
  SetNextWakeUp(lazy_now, wake_up);
}

void TaskQueueImpl::SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) {
  MainThreadState& main = main_thread();
  // Saves the wake-up queue an update when nothing changed. `scheduled_wake_up` is also kept
  // current when there is no wake-up queue.
  if (main.scheduled_wake_up == wake_up) return;
  main.scheduled_wake_up = wake_up;
  if (main.wake_up_queue) main.wake_up_queue->SetNextWakeUpForQueue(this, lazy_now, wake_up);
}

void TaskQueueImpl::SetShouldReportPostedTasksWhenDisabled(bool should_report) {
  MainThreadState& main = main_thread();
  if (should_report == main.should_report_posted_tasks_when_disabled) return;
  // Switching on is ignored while the trace category is off, so it has to be requested again after
  // tracing starts. Switching off always goes through. The two copies of the flag change together.
  if (should_report && !TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-lifecycles")) return;
  main.should_report_posted_tasks_when_disabled = should_report;
  AutoLock lock(any_thread_lock_);
  any_thread_.should_report_posted_tasks_when_disabled = should_report;
}

// Runners share the poster and do not refer to the queue itself. They may therefore outlive it,
// and their posts are then refused.
RefPtr<SingleThreadTaskRunner> TaskQueueImpl::CreateTaskRunner(TaskType task_type) {
  return MakeRefCounted<TaskQueueTaskRunner>(task_poster_, associated_thread_, task_type);
}

RefPtr<SingleThreadTaskRunner> TaskQueueImpl::task_runner() const { return task_runner_; }

void TaskQueueImpl::SetOnTaskStartedHandler(OnTaskStartedHandler handler) {
  main_thread().on_task_started_handler = std::move(handler);
}

void TaskQueueImpl::SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) {
  main_thread().on_task_completed_handler = std::move(handler);
}

void TaskQueueImpl::SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger) {
  main_thread().task_execution_trace_logger = std::move(logger);
}

const TaskExecutionTraceLogger& TaskQueueImpl::task_execution_trace_logger() const {
  return main_thread().task_execution_trace_logger;
}

// Entries are kept sorted by handle address, so that removal can find them by binary search. The
// caller owns the handle; the entry only points to it.
std::unique_ptr<TaskQueue::OnTaskPostedHandle> TaskQueueImpl::AddOnTaskPostedHandler(
    OnTaskPostedHandler handler) {
  std::unique_ptr<OnTaskPostedHandle> handle(new OnTaskPostedHandle(this));
  AutoLock lock(any_thread_lock_);
  std::vector<OnTaskPostedEntry>& entries = any_thread_.on_task_posted_handlers;
  auto position = std::lower_bound(
      entries.begin(), entries.end(), handle.get(),
      [](const OnTaskPostedEntry& entry, const OnTaskPostedHandle* key) {
        // std::less gives a total order even for pointers into unrelated objects, which the plain
        // operator does not promise. RemoveOnTaskPostedHandler() must use the same order.
        return std::less<const OnTaskPostedHandle*>()(entry.handle.get(), key);
      });
  if (position == entries.end() || position->handle.get() != handle.get()) {
    entries.insert(position, OnTaskPostedEntry{handle.get(), std::move(handler)});
  }
  return handle;
}

void TaskQueueImpl::RemoveOnTaskPostedHandler(OnTaskPostedHandle* handle) {
  // The callback is destroyed after the lock is released: its bound values
  // may post to this queue.
  OnTaskPostedHandler removed;
  {
    AutoLock lock(any_thread_lock_);
    std::vector<OnTaskPostedEntry>& entries = any_thread_.on_task_posted_handlers;
    auto position = std::lower_bound(
        entries.begin(), entries.end(), handle,
        [](const OnTaskPostedEntry& entry, const OnTaskPostedHandle* key) {
          return std::less<const OnTaskPostedHandle*>()(entry.handle.get(), key);
        });
    // A handle that is not listed is ignored. This happens after UnregisterTaskQueue(), which
    // empties the list.
    if (position == entries.end() || position->handle.get() != handle) return;
    removed = std::move(position->callback);
    entries.erase(position);
  }
}

// Around each task ---------------------------------------------------------

void TaskQueueImpl::NotifyWillProcessTask(const Task& task, bool was_blocked_or_low_priority) {
  for (TaskObserver& observer : main_thread().task_observers) {
    observer.WillProcessTask(task, was_blocked_or_low_priority);
  }
}

void TaskQueueImpl::NotifyDidProcessTask(const Task& task) {
  for (TaskObserver& observer : main_thread().task_observers) observer.DidProcessTask(task);
}

void TaskQueueImpl::OnTaskStarted(const Task& task, const TaskTiming& task_timing) {
  const MainThreadState& main = main_thread();
  if (main.on_task_started_handler) main.on_task_started_handler.Run(task, task_timing);
}

void TaskQueueImpl::OnTaskCompleted(const Task& task, TaskTiming* task_timing,
                                    LazyNow* lazy_now) {
  const MainThreadState& main = main_thread();
  if (main.on_task_completed_handler) {
    main.on_task_completed_handler.Run(task, task_timing, lazy_now);
  }
}

// Tells whether a start or completion handler is set, that is, whether there is a consumer for the
// timing that OnTaskStarted() and OnTaskCompleted() hand on.
bool TaskQueueImpl::RequiresTaskTiming() const {
  const MainThreadState& main = main_thread();
  return static_cast<bool>(main.on_task_started_handler) ||
         static_cast<bool>(main.on_task_completed_handler);
}

// The bound thread's work --------------------------------------------------

WorkQueue* TaskQueueImpl::immediate_work_queue() const {
  return main_thread().immediate_work_queue.get();
}

WorkQueue* TaskQueueImpl::delayed_work_queue() const {
  return main_thread().delayed_work_queue.get();
}

HeapHandle TaskQueueImpl::wake_up_queue_position() const {
  return main_thread().wake_up_queue_position;
}

void TaskQueueImpl::set_wake_up_queue_position(HeapHandle position) {
  main_thread().wake_up_queue_position = position;
}

// Moves all posted tasks over in one exchange, so posting threads wait for a swap and not for a
// copy of each task. It also turns a due delayed fence into an active one.
void TaskQueueImpl::TakeImmediateIncomingQueueTasks(TaskDeque* queue) {
  MainThreadState& main = main_thread();
  // The whole incoming deque is exchanged: tasks already in `queue` would be
  // reordered behind the posted ones. The reload flag is raised only while
  // the immediate work queue is empty, and a task put back into it clears
  // the flag, so an empty destination is an invariant.
  CHECK(queue->empty()) << "the incoming tasks would be taken over into a non-empty work queue";
  // The empty deque passed in becomes the next incoming queue, so spare capacity is given back
  // before the exchange and outside the lock.
  queue->MaybeShrinkQueue();
  AutoLock lock(any_thread_lock_);
  queue->swap(any_thread_.immediate_incoming_queue);
  if (main.delayed_fence) {
    for (const Task& task : *queue) {
      // With a fence at 100 ms and queue times 90, 100 and 110, the task at 90 is skipped and the
      // one at 100 becomes the fence. The one at 110 is then behind it by order alone.
      if (task.queue_time < *main.delayed_fence) continue;
      // The first task queued at or after the fence's time becomes the
      // fence.
      main.delayed_fence.reset();
      main.current_fence = Fence(task.task_order());
      // Both work queues are told, because BlockedByFence() relies on their answers as well as on
      // `current_fence`.
      main.immediate_work_queue->InsertFenceSilently(*main.current_fence);
      main.delayed_work_queue->InsertFenceSilently(*main.current_fence);
      break;
    }
  }
  // Last, and still under the lock: the flags must take in both the tasks just taken over and a
  // fence set in the loop, before another thread can post.
  UpdateCrossThreadState();
}

// The throttler hears of the work only after it has arrived, and with the lock released again, so
// it may call back into this queue.
void TaskQueueImpl::ReloadEmptyImmediateWorkQueue() {
  main_thread().immediate_work_queue->TakeImmediateIncomingQueueTasks();
  MainThreadState& main = main_thread();
  if (main.throttler && IsQueueEnabled()) main.throttler->OnHasImmediateTask();
}

// Takes tasks from the top of the heap until one is live and not yet due. At 100 ms, a cancelled
// top due at 500 is dropped, one due at 90 is moved, and a live one due at 120 ends the loop.
void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now,
                                                     EnqueueOrder enqueue_order) {
  // Destroying a task may post to this queue or unregister it: the
  // cancelled ones are destroyed last, once the work queue, its set and the
  // wake-up are consistent again.
  absl::InlinedVector<Task, 8> cancelled;
  {
    // The block ends the pusher's life before UpdateWakeUp() runs, so the work queue is complete
    // by then.
    MainThreadState& main = main_thread();
    WorkQueue::TaskPusher pusher = main.delayed_work_queue->CreateTaskPusher();
    DelayedIncomingQueue& delayed_incoming = main.delayed_incoming_queue;
    while (!delayed_incoming.empty()) {
      const Task& top = delayed_incoming.top();
      // A task whose handle was dropped is not counted here; it is dropped
      // once it reaches the work queue.
      const bool is_cancelled = top.task.IsCancelled();
      if (!is_cancelled && lazy_now->Now() < top.earliest_delayed_run_time()) break;
      Task task = delayed_incoming.take_top();
      if (is_cancelled) {
        cancelled.push_back(std::move(task));
        continue;
      }
      // Set before the fence check, which uses the task's order to place the fence. Tasks moved in
      // one call share this number and are told apart by the rest of their order.
      task.enqueue_order = enqueue_order;
      ActivateDelayedFenceIfNeeded(task);
      pusher.Push(std::move(task));
    }
  }
  UpdateWakeUp(lazy_now);
}

// The throttler comes after the move, so it judges the queue with its ready tasks already in the
// work queue.
void TaskQueueImpl::OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  MoveReadyDelayedTasksToWorkQueue(lazy_now, enqueue_order);
  if (Throttler* throttler = main_thread().throttler.get()) throttler->OnWakeUp(lazy_now);
}

// Returns whether anything was removed. It stops at the first live task, so cancelled tasks behind
// it stay in the heap. The removed ones are destroyed on return, after the wake-up has been
// updated.
bool TaskQueueImpl::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  absl::InlinedVector<Task, 8> removed;
  DelayedIncomingQueue& delayed_incoming = main_thread().delayed_incoming_queue;
  while (!delayed_incoming.empty() && delayed_incoming.top().task.IsCancelled()) {
    removed.push_back(delayed_incoming.take_top());
  }
  if (removed.empty()) return false;
  UpdateWakeUp(lazy_now);
  return true;
}

// `position` is a copy and still tells, after the removal, where the task was: index 0 means it
// was the top, so the next wake-up may have changed.
void TaskQueueImpl::RemoveCancelableTask(HeapHandle position) {
  Task removed = main_thread().delayed_incoming_queue.remove(position);
  // Only the top decides the wake-up. The wake-up is updated before the
  // task is destroyed, since destroying it may unregister this queue.
  if (position.index() == 0 && associated_thread_->IsBoundToCurrentThread()) {
    LazyNow lazy_now = MakeLazyNow();
    UpdateWakeUp(&lazy_now);
  }
}

void TaskQueueImpl::RequeueDeferredNonNestableTask(DeferredNonNestableTask task) {
  MainThreadState& main = main_thread();
  // An unregistered queue has no work queues: the task is dropped.
  if (!main.delayed_work_queue) return;
  // The task goes to the front because it had already been taken out for running and only put off;
  // tasks that were behind it must not overtake it.
  if (task.work_queue_type == WorkQueue::QueueType::kDelayed) {
    main.delayed_work_queue->PushNonNestableTaskToFront(std::move(task.task));
    return;
  }
  // In a non-empty queue the reload flag and the shared emptiness flag are already right, so no
  // lock is needed.
  if (!main.immediate_work_queue->Empty()) {
    main.immediate_work_queue->PushNonNestableTaskToFront(std::move(task.task));
    return;
  }
  // The immediate work queue stops being empty: a post racing with this
  // must not request a reload into it.
  AutoLock lock(any_thread_lock_);
  empty_queues_to_reload_handle_.SetActive(false);
  any_thread_.immediate_work_queue_empty = false;
  main.immediate_work_queue->PushNonNestableTaskToFront(std::move(task.task));
}

// Sweeps cancelled tasks out of the heap and then gives back spare capacity. With no delayed tasks
// it returns at once and shrinks nothing.
void TaskQueueImpl::ReclaimMemory(TickTime now) {
  if (main_thread().delayed_incoming_queue.empty()) return;
  main_thread().delayed_incoming_queue.SweepCancelledTasks();
  // Destroying a swept task may have unregistered this queue.
  if (!main_thread().delayed_work_queue) return;
  LazyNow lazy_now(now);
  // The sweep may have removed the top, and the scheduled wake-up would then be for a task that no
  // longer exists.
  UpdateWakeUp(&lazy_now);
  MainThreadState& main = main_thread();
  main.delayed_work_queue->MaybeShrinkQueue();
  main.immediate_work_queue->MaybeShrinkQueue();
  AutoLock lock(any_thread_lock_);
  any_thread_.immediate_incoming_queue.MaybeShrinkQueue();
}

// Takes the queue out of service on the bound thread: first cut off voters and posts, then detach
// the state, and last destroy the tasks. The object itself remains, with no work queues, until its
// owner frees it.
void TaskQueueImpl::UnregisterTaskQueue() {
  trace_event::ScopedTraceSlice slice(TRACE_CATEGORY("base"), "TaskQueueImpl::UnregisterTaskQueue");
  voter_weak_factory_.InvalidateAll();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FIXED_LOCATION(
        "UnregisterTaskQueue", "..\\..\\base\\task\\sequence_manager\\task_queue_impl.cc", 320));
    // Runs without `any_thread_lock_`, because a post in progress may need that lock before it can
    // finish. The wait blocks this thread, hence the scope above.
    task_poster_->ShutdownAndWaitForZeroOperations();
  }

  // Every field is cleared before anything is destroyed: destroying a task
  // or a handler runs the destructors of their bound values, which may post
  // to this queue (refused now) or free its owner.
  TaskDeque immediate_incoming_queue;
  std::vector<OnTaskPostedEntry> on_task_posted_handlers;
  {
    AutoLock lock(any_thread_lock_);
    any_thread_.unregistered = true;
    immediate_incoming_queue = std::move(any_thread_.immediate_incoming_queue);
    for (OnTaskPostedEntry& entry : any_thread_.on_task_posted_handlers) {
      // Each handle is told that the queue is gone while the lock still keeps the list stable.
      entry.handle->UnregisterTaskQueue();
    }
    on_task_posted_handlers = std::move(any_thread_.on_task_posted_handlers);
    any_thread_.on_task_posted_handlers.clear();
  }

  MainThreadState& main = main_thread();
  // Done while the delayed tasks and the work queues are still in place, and before the pointer to
  // the wake-up queue is cleared.
  if (main.wake_up_queue) main.wake_up_queue->UnregisterQueue(this);
  OnTaskStartedHandler on_task_started_handler = std::move(main.on_task_started_handler);
  OnTaskCompletedHandler on_task_completed_handler = std::move(main.on_task_completed_handler);
  // A moved-from callback is reset explicitly, so that later tests of it reliably find it empty.
  main.on_task_started_handler = OnTaskStartedHandler();
  main.on_task_completed_handler = OnTaskCompletedHandler();
  main.wake_up_queue = nullptr;
  main.throttler = nullptr;
  empty_queues_to_reload_handle_.ReleaseAtomicFlag();

  DelayedIncomingQueue delayed_incoming_queue;
  delayed_incoming_queue = std::move(main.delayed_incoming_queue);
  // From here `main.delayed_work_queue` is null, which is the sign of an unregistered queue that
  // RequeueDeferredNonNestableTask() and ReclaimMemory() test for.
  std::unique_ptr<WorkQueue> delayed_work_queue = std::move(main.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue = std::move(main.immediate_work_queue);

  // Now destroy, in this order: the delayed and the immediate work queue,
  // the delayed incoming tasks, the handlers and the incoming tasks.
  delayed_work_queue.reset();
  immediate_work_queue.reset();
  delayed_incoming_queue = DelayedIncomingQueue();
  on_task_posted_handlers.clear();
  on_task_started_handler = OnTaskStartedHandler();
  on_task_completed_handler = OnTaskCompletedHandler();
  immediate_incoming_queue = TaskDeque();
}

// Reads the flag under the lock, so it can be called from any thread.
bool TaskQueueImpl::IsUnregistered() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.unregistered;
}

WeakPointer<SequenceManagerServices> TaskQueueImpl::GetSequenceManagerWeakPtr() {
  if (!sequence_manager_) return nullptr;
  return sequence_manager_->GetWeakPtr();
}

void TaskQueueImpl::TraceQueueSize() {
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager")) return;
  // The count includes containers that belong to the bound thread, so posts from other threads
  // leave no sample.
  if (!associated_thread_->IsBoundToCurrentThread()) return;
  uint64_t count;
  {
    const MainThreadState& main = main_thread();
    AutoLock lock(any_thread_lock_);
    count = any_thread_.immediate_incoming_queue.size() + main.immediate_work_queue->Size() +
            main.delayed_work_queue->Size() + main.delayed_incoming_queue.size();
  }
  TRACE_EVENT_INSTANT("disabled-by-default-sequence_manager", GetName(),
                      [&](trace_event::EventContext& context) {
                        // 'C' is the counter phase of the trace event format: successive values of
                        // the same name form a graph.
                        context.SetLegacyEvent('C', 0, 0);
                        context.AddDebugAnnotation("value", count);
                      });
}

// Snapshots ------------------------------------------------------------------

ValueDict TaskQueueImpl::AsValue(TickTime now, bool force_verbose) const {
  // Held for the whole snapshot, so the incoming queue cannot change between its size and its
  // listing. The call must also be made on the bound thread unless the queue is unregistered.
  AutoLock lock(any_thread_lock_);
  ValueDict state;
  state.SetCString("name", GetName());
  // An unregistered queue has no work queues left to ask, so the snapshot ends here with just the
  // name and this mark.
  if (any_thread_.unregistered) {
    state.SetBool("unregistered", true);
    return state;
  }
  const MainThreadState& main = main_thread();
  state.SetString("task_queue_id",
                  FormatString("0x%llx", static_cast<unsigned long long>(
                                             reinterpret_cast<uintptr_t>(this))));
  state.SetBool("enabled", IsQueueEnabled());
  state.SetInt("any_thread_.immediate_incoming_queuesize",
               AsSnapshotInt(any_thread_.immediate_incoming_queue.size()));
  state.SetInt("delayed_incoming_queue_size", AsSnapshotInt(main.delayed_incoming_queue.size()));
  state.SetInt("immediate_work_queue_size", AsSnapshotInt(main.immediate_work_queue->Size()));
  state.SetInt("delayed_work_queue_size", AsSnapshotInt(main.delayed_work_queue->Size()));
  state.SetInt("any_thread_.immediate_incoming_queuecapacity",
               AsSnapshotInt(any_thread_.immediate_incoming_queue.capacity()));
  state.SetInt("immediate_work_queue_capacity",
               AsSnapshotInt(main.immediate_work_queue->Capacity()));
  state.SetInt("delayed_work_queue_capacity", AsSnapshotInt(main.delayed_work_queue->Capacity()));
  if (!main.delayed_incoming_queue.empty()) {
    const TimeSpan delay =
        main.delayed_incoming_queue.top().delayed_run_time - sequence_manager_->NowTicks();
    state.SetDouble("delay_to_next_task_ms", InMillisecondsWithInfinities(delay));
  }
  if (main.current_fence) {
    ValueDict fence;
    fence.SetInt("enqueue_order",
                 AsSnapshotInt(main.current_fence->task_order().enqueue_order().value()));
    // A fence created from a delayed task carries that task's run time. One made by InsertFence()
    // with a position has a bare sequence number and reports false.
    fence.SetBool("activated_in_wake_up",
                  !main.current_fence->task_order().delayed_run_time().is_null());
    state.SetDict("current_fence", std::move(fence));
  }
  if (main.delayed_fence) {
    // Negative once the fence's time has passed without a task having activated it.
    state.SetDouble("delayed_fence_seconds_from_now",
                    InSecondsWithInfinities(*main.delayed_fence - now));
  }
  if (force_verbose ||
      TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager.verbose_snapshots")) {
    ValueList incoming;
    for (const Task& task : any_thread_.immediate_incoming_queue) {
      incoming.AppendDict(TaskAsValue(task, now));
    }
    state.SetList("immediate_incoming_queue", std::move(incoming));
    state.SetList("delayed_work_queue", main.delayed_work_queue->AsValue(now));
    state.SetList("immediate_work_queue", main.immediate_work_queue->AsValue(now));
    ValueList delayed_incoming;
    for (const Task& task : main.delayed_incoming_queue) {
      delayed_incoming.AppendDict(TaskAsValue(task, now));
    }
    state.SetList("delayed_incoming_queue", std::move(delayed_incoming));
  }
  state.SetInt("priority", GetQueuePriority());
  return state;
}

ValueDict TaskQueueImpl::TaskAsValue(const Task& task, TickTime now) const {
  ValueDict state;
  state.SetString("posted_from", task.posted_from.ToString());
  // A delayed task still waiting in the heap has no enqueue order yet, so the entry is left out
  // instead of showing zero.
  if (task.enqueue_order) state.SetInt("enqueue_order", AsSnapshotInt(task.enqueue_order.value()));
  state.SetInt("sequence_num", task.sequence_num);
  state.SetBool("nestable", task.nestable);
  state.SetBool("is_high_res", task.is_high_res);
  state.SetBool("is_cancelled", task.task.IsCancelled());
  state.SetDouble("delayed_run_time",
                  InMillisecondsWithInfinities(task.delayed_run_time - TickTime()));
  // Immediate tasks have a null run time. Subtracting `now` from it would show a large negative
  // number, so they report 0.
  const TimeSpan from_now =
      task.delayed_run_time.is_null() ? TimeSpan() : task.delayed_run_time - now;
  state.SetDouble("delayed_run_time_milliseconds_from_now",
                  InMillisecondsWithInfinities(from_now));
  return state;
}

// Test views ---------------------------------------------------------------

size_t TaskQueueImpl::immediate_incoming_queue_size_for_testing() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.size();
}

bool TaskQueueImpl::any_thread_immediate_work_queue_empty_for_testing() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.immediate_work_queue_empty;
}

// Like the other views that return references, this one points into the bound thread's live state:
// the value changes with the queue, and a caller that needs the old one must copy it.
const std::optional<WakeUp>& TaskQueueImpl::scheduled_wake_up_for_testing() const {
  return main_thread().scheduled_wake_up;
}

const DelayedIncomingQueue& TaskQueueImpl::delayed_incoming_queue_for_testing() const {
  return main_thread().delayed_incoming_queue;
}

const std::optional<Fence>& TaskQueueImpl::current_fence_for_testing() const {
  return main_thread().current_fence;
}

const std::optional<TickTime>& TaskQueueImpl::delayed_fence_for_testing() const {
  return main_thread().delayed_fence;
}

int32_t TaskQueueImpl::voter_count_for_testing() const { return main_thread().voter_count; }

int32_t TaskQueueImpl::enabled_voter_count_for_testing() const {
  return main_thread().enabled_voter_count;
}

size_t TaskQueueImpl::on_task_posted_handler_count_for_testing() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.on_task_posted_handlers.size();
}

}  // namespace base::sequence_manager
