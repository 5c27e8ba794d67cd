/*
 * Drives real queue machinery by hand on one thread, with no run loop behind it. A queue is
 * created on one of the two wake-up queues, entered in the selector, and handed out through an
 * owning handle. Posts reach the fake through the service calls, which count them or pass them to
 * the work tracker and the reload flags. RunOneTask then pulls the work through: reload first,
 * delayed tasks next, selection last, since the selector can only serve what has reached a work
 * queue. Time moves only when the clock is set, so stepping never waits.
 */
#include "base/task/sequence_manager/test/fake_sequence_manager.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::test {

FakeSequenceManager::FakeSequenceManager() : FakeSequenceManager(Options()) {}

FakeSequenceManager::FakeSequenceManager(const Options& options)
    : associated_thread_(options.bound ? AssociatedThreadId::CreateBound()
                                       : AssociatedThreadId::CreateUnbound()),
      clock_(options.start),
      default_priority_(options.default_priority),
      add_queue_time_to_tasks_(options.add_queue_time_to_tasks),
      leeway_(options.leeway),
      empty_queues_to_reload_(associated_thread_),
      selector_(associated_thread_, options.priority_count),
      wake_up_queue_(associated_thread_, this),
      non_waking_wake_up_queue_(associated_thread_) {}

// Loops over a copy, so the walk does not depend on active_queues_ staying unchanged while queues
// are unregistered.
FakeSequenceManager::~FakeSequenceManager() {
  // The queues that handles still own are unregistered, as a manager's
  // destruction does; their handles then free them.
  for (TaskQueueImpl* queue : std::set<TaskQueueImpl*>(active_queues_)) {
    selector_.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  active_queues_.clear();
  queues_to_delete_.clear();
}

void FakeSequenceManager::BindToCurrentThread() { associated_thread_->BindToCurrentThread(); }

TaskQueue::Handle FakeSequenceManager::CreateTaskQueue(const TaskQueue::Spec& spec) {
  // The cast gives both branches of the conditional one pointer type, as the two wake-up queue
  // classes differ.
  WakeUpQueue* wake_up_queue =
      spec.non_waking ? static_cast<WakeUpQueue*>(&non_waking_wake_up_queue_) : &wake_up_queue_;
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, spec);
  // Only a raw pointer is kept, because ownership leaves with the handle; it must be removed when
  // the queue is unregistered.
  active_queues_.insert(queue.get());
  selector_.AddQueue(queue.get(), default_priority_);
  return TaskQueue::Handle(std::move(queue));
}

TaskQueueImpl* FakeSequenceManager::Impl(const TaskQueue::Handle& handle) {
  return static_cast<TaskQueueImpl*>(handle.get());
}

void FakeSequenceManager::ReloadEmptyWorkQueues() {
  work_tracker_.WillReloadImmediateWorkQueues();
  empty_queues_to_reload_.RunActiveCallbacks();
}

void FakeSequenceManager::MoveReadyDelayedTasksToWorkQueues() {
  LazyNow lazy_now(&clock_);
  // One enqueue order and one LazyNow serve both wake-up queues, so their due tasks are judged and
  // ordered as a single batch.
  const EnqueueOrder enqueue_order = GetNextSequenceNumber();
  wake_up_queue_.MoveReadyDelayedTasksToWorkQueues(&lazy_now, enqueue_order);
  non_waking_wake_up_queue_.MoveReadyDelayedTasksToWorkQueues(&lazy_now, enqueue_order);
}

WorkQueue* FakeSequenceManager::SelectWorkQueueToService() {
  return selector_.SelectWorkQueueToService();
}

bool FakeSequenceManager::RunOneTask() {
  ReloadEmptyWorkQueues();
  MoveReadyDelayedTasksToWorkQueues();
  for (;;) {
    WorkQueue* work_queue = selector_.SelectWorkQueueToService();
    if (!work_queue) return false;
    // Dropping cancelled tasks can empty this queue or change its front task, so the selector has
    // to choose again.
    if (work_queue->RemoveAllCanceledTasksFromFront()) continue;
    Task task = work_queue->TakeTaskFromWorkQueue();
    if (task.WillRunTask()) std::move(task.task).Run();
    return true;
  }
}

int FakeSequenceManager::RunUntilIdle() {
  int ran = 0;
  while (RunOneTask()) ++ran;
  // A delayed task that is not yet due ends the loop. Tasks that keep posting immediate work keep
  // it going.
  return ran;
}

void FakeSequenceManager::WillQueueTask(Task*) { ++will_queue_task_calls_; }

void FakeSequenceManager::ScheduleWork() {
  // Counted before the callback, which therefore sees a count that includes this call.
  ++schedule_work_calls_;
  if (on_schedule_work_) on_schedule_work_.Run();
}

void FakeSequenceManager::MaybeAddLeewayToTask(Task& task) const { task.leeway = leeway_; }

void FakeSequenceManager::WillRequestReloadImmediateWorkQueue() {
  ++reload_requests_;
  work_tracker_.WillRequestReloadImmediateWorkQueue();
}

SyncWorkAuthorization FakeSequenceManager::TryAcquireSyncWorkAuthorization() {
  ++sync_work_requests_;
  return work_tracker_.TryAcquireSyncWorkAuthorization();
}

AtomicFlagSet::AtomicFlag FakeSequenceManager::GetFlagToRequestReloadForEmptyQueue(
    TaskQueueImpl* queue) {
  // Links the flag to its queue: RunActiveCallbacks in ReloadEmptyWorkQueues is what later runs
  // this callback.
  return empty_queues_to_reload_.AddFlag(
      BindRepeating(&TaskQueueImpl::ReloadEmptyImmediateWorkQueue, queue));
}

void FakeSequenceManager::SetQueuePriorityInSelector(TaskQueueImpl* queue,
                                                     TaskQueuePriority priority) {
  selector_.SetQueuePriority(queue, priority);
}

WeakPointer<SequenceManagerServices> FakeSequenceManager::GetWeakPtr() {
  return weak_factory_.GetWeakPointer();
}

void FakeSequenceManager::UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue) {
  selector_.RemoveQueue(queue.get());
  queue->UnregisterTaskQueue();
  active_queues_.erase(queue.get());
  TaskQueueImpl* key = queue.get();
  // The queue is parked, not freed, so pointers to it stay valid until the fake is destroyed.
  queues_to_delete_[key] = std::move(queue);
}

void FakeSequenceManager::SetNextWakeUp(LazyNow*, std::optional<WakeUp> wake_up) {
  next_wake_ups_.push_back(wake_up);
}

}  // namespace base::sequence_manager::test
