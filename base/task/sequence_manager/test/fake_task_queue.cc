/*
 * Builds tasks with chosen orders and moves them through real queues while counting the hook
 * calls. Delayed tasks wait in delayed_incoming_ until OnWakeUp pushes the due ones to the delayed
 * work queue; immediate ones wait in incoming_ until TakeImmediateIncomingQueueTasks swaps them
 * out. Changes to the delayed queue lead to UpdateWakeUp, which compares the wanted wake-up with
 * scheduled_wake_up_ and publishes differences only. The recording runner keeps closures under its
 * lock until a test runs them.
 */
#include "base/task/sequence_manager/test/fake_task_queue.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base::sequence_manager::test {

Task MakeTestTask(const TestTaskOptions& options, OnceClosure closure) {
  if (!closure) closure = BindOnce([] {});
  const bool delayed = !options.delayed_run_time.is_null();
  PostedTask posted =
      delayed ? PostedTask(nullptr, std::move(closure), FROM_HERE, options.delayed_run_time,
                           options.delay_policy, /*nestable=*/true, 0, options.delegate)
              : PostedTask(nullptr, std::move(closure), FROM_HERE, TimeSpan(), /*nestable=*/true,
                           0, options.delegate);
  // With sequence_order 5 and no override, an immediate task gets enqueue order 5, while a delayed
  // one gets the empty order until OnWakeUp stamps it.
  EnqueueOrder enqueue_order =
      delayed ? EnqueueOrder() : EnqueueOrder::FromIntForTesting(options.sequence_order);
  if (options.enqueue_order) enqueue_order = EnqueueOrder::FromIntForTesting(*options.enqueue_order);
  return Task(std::move(posted), EnqueueOrder::FromIntForTesting(options.sequence_order),
              enqueue_order, TickTime(),
              options.high_res ? WakeUpResolution::kHigh : WakeUpResolution::kLow, options.leeway);
}

// The delay is dropped: closures run in posting order at the next RunPendingTasks, however long
// they asked to wait.
bool RecordingTaskRunner::PostDelayedTask(const SourceLocation&, OnceClosure task, TimeSpan) {
  AutoLock lock(lock_);
  pending_.push_back(std::move(task));
  ++posted_count_;
  return true;
}

bool RecordingTaskRunner::PostNonNestableDelayedTask(const SourceLocation& from_here,
                                                     OnceClosure task, TimeSpan delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

// The closure is destroyed without running, and the post does not count in posted_count_.
DelayedTaskHandle RecordingTaskRunner::PostCancelableDelayedTask(const SourceLocation&,
                                                                 OnceClosure, TimeSpan) {
  return DelayedTaskHandle();
}

DelayedTaskHandle RecordingTaskRunner::PostCancelableDelayedTaskAt(const SourceLocation&,
                                                                   OnceClosure, TickTime,
                                                                   DelayPolicy) {
  return DelayedTaskHandle();
}

bool RecordingTaskRunner::PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                                            TickTime, DelayPolicy) {
  return PostDelayedTask(from_here, std::move(task), TimeSpan());
}

bool RecordingTaskRunner::RunOrPostTask(const SourceLocation& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeSpan());
}

bool RecordingTaskRunner::RunsTasksInCurrentSequence() const { return false; }

// The deleter is not called, so the object stays with the caller.
bool RecordingTaskRunner::DeleteOrReleaseSoon(const SourceLocation&, void (*)(const void*),
                                              const void*) {
  return false;
}

bool RecordingTaskRunner::BelongsToCurrentThread() const { return false; }

int RecordingTaskRunner::RunPendingTasks() {
  std::vector<OnceClosure> tasks;
  {
    // The closures are swapped out and run without the lock, because a closure that posts here
    // takes lock_ again. Its post waits for the next call: if the first of two closures posts a
    // third, this call returns 2.
    AutoLock lock(lock_);
    tasks.swap(pending_);
  }
  for (OnceClosure& task : tasks) std::move(task).Run();
  return static_cast<int>(tasks.size());
}

int RecordingTaskRunner::posted_count() {
  AutoLock lock(lock_);
  return posted_count_;
}

FakeTaskQueue::FakeTaskQueue(WakeUpQueue* wake_up_queue, const TickSource* clock,
                             RefPtr<AssociatedThreadId> associated_thread,
                             RefPtr<SingleThreadTaskRunner> task_runner)
    : wake_up_queue_(wake_up_queue),
      clock_(clock),
      associated_thread_(std::move(associated_thread)),
      task_runner_(std::move(task_runner)),
      immediate_work_queue_(
          std::make_unique<WorkQueue>(this, "immediate", WorkQueue::QueueType::kImmediate)),
      delayed_work_queue_(
          std::make_unique<WorkQueue>(this, "delayed", WorkQueue::QueueType::kDelayed)) {}

// Both work queues leave their sets, and this queue leaves the wake-up queue, before the members
// are destroyed, so neither side keeps a pointer to a dead queue.
FakeTaskQueue::~FakeTaskQueue() {
  for (WorkQueue* queue : {immediate_work_queue_.get(), delayed_work_queue_.get()}) {
    if (WorkQueueSets* sets = queue->work_queue_sets()) sets->RemoveQueue(queue);
  }
  if (wake_up_queue_ && wake_up_queue_position_.IsValid()) wake_up_queue_->UnregisterQueue(this);
}

// The caller's deque becomes the new incoming_, so it must be empty on entry; tasks left in it
// would become incoming ones again.
void FakeTaskQueue::TakeImmediateIncomingQueueTasks(TaskDeque* queue) {
  ++take_incoming_calls;
  queue->MaybeShrinkQueue();
  queue->swap(incoming_);
}

ValueDict FakeTaskQueue::TaskAsValue(const Task& task, TickTime) const {
  ValueDict dict;
  dict.SetInt("sequence_num", task.sequence_num);
  dict.SetInt("enqueue_order", static_cast<int32_t>(task.enqueue_order.value()));
  return dict;
}

// Moves tasks from the top until one is neither cancelled nor due. At time 100, tops with earliest
// run times 80 and 100 move and one with 120 stays; a cancelled top is taken out even before its
// time.
void FakeTaskQueue::OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  ++on_wake_up_calls;
  wake_up_enqueue_orders.push_back(enqueue_order.value());
  WorkQueue::TaskPusher pusher = delayed_work_queue_->CreateTaskPusher();
  std::vector<Task> cancelled;
  while (!delayed_incoming_.empty()) {
    const Task& top = delayed_incoming_.top();
    // Read before take_top, which leaves the reference `top` dangling.
    const bool is_cancelled = top.task.IsCancelled();
    if (!is_cancelled && lazy_now->Now() < top.earliest_delayed_run_time()) break;
    Task task = delayed_incoming_.take_top();
    if (is_cancelled) {
      // Destroying a closure can run destructors of its bound arguments, and those may call into
      // this queue, so cancelled tasks are kept until the loop is done with the heap.
      cancelled.push_back(std::move(task));
      continue;
    }
    task.enqueue_order = enqueue_order;
    pusher.Push(std::move(task));
  }
  // Cleared before the update, so that the published wake-up covers changes made by those
  // destructors.
  cancelled.clear();
  UpdateWakeUp(lazy_now);
}

std::optional<WakeUp> FakeTaskQueue::GetNextDesiredWakeUp() const {
  if (delayed_incoming_.empty()) return std::nullopt;
  const Task& top = delayed_incoming_.top();
  // Time, leeway and policy come from the top task, but the resolution from the whole queue: a
  // low-resolution task at 100 ahead of a high-resolution one at 200 gives a wake-up at 100 with
  // kHigh.
  return WakeUp{top.delayed_run_time, top.leeway,
                delayed_incoming_.has_pending_high_resolution_tasks() ? WakeUpResolution::kHigh
                                                                      : WakeUpResolution::kLow,
                top.delay_policy};
}

void FakeTaskQueue::UpdateWakeUp(LazyNow* lazy_now) {
  ++update_wake_up_calls;
  const std::optional<WakeUp> wake_up = GetNextDesiredWakeUp();
  // An unchanged wake-up is counted but not published. Going from a wake-up to none is a change
  // too, so an emptied queue withdraws its old request.
  if (wake_up == scheduled_wake_up_) return;
  scheduled_wake_up_ = wake_up;
  if (wake_up_queue_) wake_up_queue_->SetNextWakeUpForQueue(this, lazy_now, wake_up);
}

// Stops at the first live task: cancelled ones behind it stay. The removed tasks are destroyed on
// return, after the wake-up has been updated.
bool FakeTaskQueue::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  std::vector<Task> removed;
  while (!delayed_incoming_.empty() && delayed_incoming_.top().task.IsCancelled()) {
    removed.push_back(delayed_incoming_.take_top());
  }
  if (removed.empty()) return false;
  UpdateWakeUp(lazy_now);
  return true;
}

void FakeTaskQueue::RemoveCancelableTask(HeapHandle position) {
  ++remove_cancelable_calls;
  const bool on_bound_thread = associated_thread_->IsBoundToCurrentThread();
  if (!on_bound_thread) ++remove_cancelable_off_thread_calls;
  delayed_incoming_.remove(position);
  // Removing a task below the top leaves the next run time as it was. Off the bound thread the
  // update is skipped, and scheduled_wake_up_ keeps its old value until a later update.
  if (position.index() != 0 || !on_bound_thread) return;
  LazyNow lazy_now = clock_ ? LazyNow(clock_.get()) : LazyNow(TickTime());
  UpdateWakeUp(&lazy_now);
}

void FakeTaskQueue::PushDelayedTask(Task task, LazyNow* lazy_now) {
  delayed_incoming_.push(std::move(task));
  UpdateWakeUp(lazy_now);
}

}  // namespace base::sequence_manager::test
