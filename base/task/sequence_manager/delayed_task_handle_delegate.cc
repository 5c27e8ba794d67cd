#include "base/task/sequence_manager/delayed_task_handle_delegate.h"

#include "base/check.h"

namespace base::sequence_manager {

DelayedTaskHandleDelegate::DelayedTaskHandleDelegate(TaskQueueImpl* outer) : outer_(outer) {}

// The factory's destructor invalidates the task's weak pointer.
DelayedTaskHandleDelegate::~DelayedTaskHandleDelegate() = default;

WeakPointer<DelayedTaskHandleDelegate> DelayedTaskHandleDelegate::GetWeakPtr() {
  return weak_factory_.GetWeakPointer();
}

bool DelayedTaskHandleDelegate::IsValid() const { return weak_factory_.HasWeakPointers(); }

void DelayedTaskHandleDelegate::CancelTask() {
  if (!IsValid()) return;
  weak_factory_.InvalidateAll();
  if (!heap_handle_.IsValid()) return;
  // Only a task queue's delayed incoming heap hands out positions, and task
  // queues arrive with the queue layer; until then no task is in a heap.
  CHECK(false) << "a cancelled task cannot yet be removed from its queue's delayed heap";
}

void DelayedTaskHandleDelegate::WillRunTask() { weak_factory_.InvalidateAll(); }

}  // namespace base::sequence_manager
