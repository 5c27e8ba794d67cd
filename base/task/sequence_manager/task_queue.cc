#include "base/task/sequence_manager/task_queue.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/sequence_manager_services.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

const char* QueueNameToString(QueueName name) {
  // The kinds that this library creates or reports. The other value names
  // of the trace format's enumeration belong to components of the
  // embedding application that this tree does not carry; like any number
  // the enumeration does not know, they read as the protocol's unknown
  // value.
  switch (name) {
    case kUnknownQueueName:
      return "UNKNOWN_TQ";
    case kDefaultQueueName:
      return "DEFAULT_TQ";
    default:
      return "PBZERO_UNKNOWN_ENUM_VALUE";
  }
}

TaskQueue::Handle::Handle() = default;

TaskQueue::Handle::Handle(std::unique_ptr<TaskQueueImpl> task_queue)
    : task_queue_(std::move(task_queue)) {
  if (task_queue_) sequence_manager_ = task_queue_->GetSequenceManagerWeakPtr();
}

TaskQueue::Handle::Handle(Handle&& other) noexcept
    : task_queue_(std::move(other.task_queue_)),
      sequence_manager_(std::move(other.sequence_manager_)) {}

TaskQueue::Handle& TaskQueue::Handle::operator=(Handle&& other) noexcept {
  if (this == &other) return *this;
  reset();
  task_queue_ = std::move(other.task_queue_);
  sequence_manager_ = std::move(other.sequence_manager_);
  return *this;
}

TaskQueue::Handle::~Handle() { reset(); }

void TaskQueue::Handle::reset() {
  if (!task_queue_) return;
  WeakPointer<SequenceManagerServices> sequence_manager = std::move(sequence_manager_);
  sequence_manager_.reset();
  // A queue built without a manager never accepted a post and has nothing
  // to unregister from.
  if (task_queue_->IsUnregistered() || sequence_manager.IsEmpty()) {
    task_queue_.reset();
    return;
  }
  SequenceManagerServices* manager = sequence_manager.get();
  CHECK(manager) << "a registered task queue outlived its sequence manager";
  manager->UnregisterTaskQueueImpl(std::move(task_queue_));
}

TaskQueue* TaskQueue::Handle::get() const { return task_queue_.get(); }

TaskQueue* TaskQueue::Handle::operator->() const {
  CHECK(task_queue_) << "an empty task queue handle";
  return task_queue_.get();
}

TaskQueue::QueueEnabledVoter::QueueEnabledVoter(WeakPointer<TaskQueueImpl> task_queue)
    : task_queue_(std::move(task_queue)) {
  TaskQueueImpl* queue = task_queue_.get();
  CHECK(queue) << "a voter for a task queue that is gone";
  queue->AddQueueEnabledVoter(vote_, *this);
}

TaskQueue::QueueEnabledVoter::~QueueEnabledVoter() = default;

TaskQueue::OnTaskPostedHandle::OnTaskPostedHandle(TaskQueueImpl* task_queue)
    : task_queue_(task_queue), associated_thread_(task_queue->associated_thread()) {}

TaskQueue::OnTaskPostedHandle::~OnTaskPostedHandle() {
  if (TaskQueueImpl* queue = task_queue_.get()) queue->RemoveOnTaskPostedHandler(this);
}

}  // namespace base::sequence_manager
