#include "base/task/sequence_manager/delayed_task_handle_delegate.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue_hooks.h"
#include "base/task/single_thread_task_runner.h"

namespace base::sequence_manager {

DelayedTaskHandleDelegate::DelayedTaskHandleDelegate(TaskQueueHooks* outer) : outer_(outer) {
  if (!outer) return;
  associated_thread_ = outer->associated_thread();
  task_runner_ = outer->task_runner();
}

// The factory's destructor invalidates the task's weak pointer.
DelayedTaskHandleDelegate::~DelayedTaskHandleDelegate() = default;

WeakPointer<DelayedTaskHandleDelegate> DelayedTaskHandleDelegate::GetWeakPtr() {
  return weak_factory_.GetWeakPointer();
}

bool DelayedTaskHandleDelegate::IsValid() const { return weak_factory_.HasWeakPointers(); }

bool DelayedTaskHandleDelegate::MustRouteCancellation() const {
  return associated_thread_ && !associated_thread_->IsBoundToCurrentThread();
}

void DelayedTaskHandleDelegate::CancelTask() {
  if (MustRouteCancellation()) {
    // Only values fixed at construction are read here: the heap, the task
    // and its weak pointer belong to the queue's sequence.
    task_runner_->PostTask(FROM_HERE, BindOnce(&DelayedTaskHandleDelegate::CancelTask,
                                               routed_cancel_weak_factory_.GetWeakPointer()));
    return;
  }
  if (!IsValid()) return;
  weak_factory_.InvalidateAll();
  if (!heap_handle_.IsValid()) return;
  CHECK(outer_) << "a heap position without a queue";
  // The task can no longer reach this delegate, so its position is cleared
  // here. Removing the task destroys it, which may destroy this delegate's
  // owner: nothing of this object is touched afterwards.
  const HeapHandle position = heap_handle_;
  heap_handle_ = HeapHandle::Invalid();
  outer_->RemoveCancelableTask(position);
}

void DelayedTaskHandleDelegate::WillRunTask() { weak_factory_.InvalidateAll(); }

}  // namespace base::sequence_manager
