/*
 * Holds the tasks of one queue in order and tells the set it belongs to when its front task
 * appears, changes or becomes blocked. Tasks come in through a pusher, by a push to the front or
 * by taking over the incoming immediate tasks, and leave from the front. A fence can block the
 * queue, which then offers no front task order. Without a set the queue still stores tasks, but
 * nobody is notified.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/task/sequence_manager/task_queue_hooks.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base::sequence_manager {

WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

// The emptiness seen at creation is carried over and not read again, since `other` may already
// have pushed tasks.
WorkQueue::TaskPusher::TaskPusher(TaskPusher&& other) noexcept
    : work_queue_(std::move(other.work_queue_)), was_empty_(other.was_empty_) {}

// Notifies once per batch: three pushes into an empty queue give one call. A blocked queue is left
// out here and announced when its fence is lifted or moved past the front task.
WorkQueue::TaskPusher::~TaskPusher() {
  WorkQueue* queue = work_queue_;
  if (!queue || !was_empty_ || queue->Empty()) return;
  if (!queue->work_queue_sets_ || queue->BlockedByFence()) return;
  queue->work_queue_sets_->OnTaskPushedToEmptyQueue(queue);
}

void WorkQueue::TaskPusher::Push(Task task) {
  CHECK(work_queue_) << "push through a moved-from task pusher";
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueHooks* task_queue, const char* name, QueueType queue_type)
    : task_queue_(task_queue), name_(name), queue_type_(queue_type) {}

WorkQueue::~WorkQueue() {
  // A queue still registered would leave its set's heap pointing at freed
  // memory.
  CHECK(!heap_handle_.IsValid()) << "a work queue destroyed while its set's heap holds it";
}

const Task* WorkQueue::GetFrontTask() const {
  if (tasks_.empty()) return nullptr;
  return &tasks_.front();
}

// An empty queue with a fence counts as blocked, so callers that care about real tasks also test
// `tasks_`.
bool WorkQueue::BlockedByFence() const {
  if (!fence_) return false;
  if (tasks_.empty()) return true;
  return fence_->Blocks(tasks_.front().task_order());
}

std::optional<TaskOrder> WorkQueue::GetFrontTaskOrder() const {
  if (tasks_.empty() || BlockedByFence()) return std::nullopt;
  return tasks_.front().task_order();
}

WorkQueue::TaskPusher WorkQueue::CreateTaskPusher() { return TaskPusher(this); }

void WorkQueue::PushNonNestableTaskToFront(Task task) {
  tasks_.push_front(std::move(task));
  if (!work_queue_sets_) return;
  if (BlockedByFence()) {
    // Only a task newer than the old front can block a queue that was not
    // blocked; its entry goes.
    if (heap_handle_.IsValid()) work_queue_sets_->OnQueueBlocked(this);
    return;
  }
  // A queue that was empty or blocked has no heap entry yet; one that had
  // an entry has a new front task.
  if (heap_handle_.IsValid()) {
    work_queue_sets_->OnQueuesFrontTaskChanged(this);
  } else {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
  }
}

void WorkQueue::TakeImmediateIncomingQueueTasks() {
  CHECK(tasks_.empty()) << "the incoming tasks would be taken over into a non-empty work queue";
  task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (tasks_.empty() || !work_queue_sets_ || BlockedByFence()) return;
  work_queue_sets_->OnTaskPushedToEmptyQueue(this);
}

// An immediate queue refills itself here, so `tasks_` may hold tasks again afterwards.
void WorkQueue::OnBecameEmpty() {
  if (queue_type_ == QueueType::kImmediate) {
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  }
  tasks_.MaybeShrinkQueue();
}

// The queue must not be empty. Any refill happens before the set is told of the pop, so that the
// set finds the new front in place.
Task WorkQueue::TakeTaskFromWorkQueue() {
  CHECK(work_queue_sets_) << "taking a task from a work queue outside any set";
  Task pending_task = std::move(tasks_.front());
  tasks_.pop_front();
  if (tasks_.empty()) OnBecameEmpty();
  work_queue_sets_->OnPopMinQueueInSet(this);
  task_queue_->TraceQueueSize();
  return pending_task;
}

bool WorkQueue::RemoveAllCanceledTasksFromFront() {
  if (!work_queue_sets_) return false;
  // Keeps the dropped tasks alive until the queue and its set are up to date, because destroying a
  // closure can run other code.
  absl::InlinedVector<Task, 8> removed;
  while (!tasks_.empty()) {
    Task& front = tasks_.front();
    // A task without a closure is dropped like a cancelled one.
    if (front.task && !front.IsCanceled()) break;
    removed.push_back(std::move(front));
    tasks_.pop_front();
  }
  if (removed.empty()) return false;
  if (tasks_.empty()) OnBecameEmpty();
  if (heap_handle_.IsValid()) work_queue_sets_->OnQueuesFrontTaskChanged(this);
  task_queue_->TraceQueueSize();
  // `removed` is destroyed on return; nothing of this queue is touched after
  // that.
  return true;
}

void WorkQueue::InsertFenceSilently(Fence fence) { fence_ = fence; }

// Returns true only when the new fence unblocks waiting tasks: with a front task of order 7,
// replacing a fence at 5 by one at 9 does so.
bool WorkQueue::InsertFence(Fence fence) {
  const bool was_blocked = BlockedByFence();
  fence_ = fence;
  if (!work_queue_sets_) return false;
  if (!tasks_.empty() && was_blocked && !BlockedByFence()) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  if (BlockedByFence()) work_queue_sets_->OnQueueBlocked(this);
  return false;
}

// An empty queue counted as blocked too, but it has nothing to offer the set, so it returns false.
bool WorkQueue::RemoveFence() {
  const bool was_blocked = BlockedByFence();
  fence_.reset();
  if (work_queue_sets_ && !tasks_.empty() && was_blocked) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  return false;
}

ValueList WorkQueue::AsValue(TickTime now) const {
  ValueList list;
  for (const Task& task : tasks_) list.AppendDict(task_queue_->TaskAsValue(task, now));
  return list;
}

}  // namespace base::sequence_manager
