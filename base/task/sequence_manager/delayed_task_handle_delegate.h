// DelayedTaskHandleDelegate: the queue's side of a cancelable delayed post.
// It always knows where its task sits in the queue's delayed incoming heap
// (the heap tells the task, the task tells the delegate), so that
// CancelTask removes the task directly.
//
// The task holds the only weak pointer that the delegate hands out; the
// delegate is valid exactly while that pointer exists and has not been
// invalidated, that is from the post until the task starts running
// (WillRunTask), is cancelled, or is destroyed unrun. Destroying the
// delegate (with its handle) invalidates the pointer, so the task then
// reports itself cancelled.
//
// Used only on the bound thread of its task queue, like the heap it points
// into.
#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_

#include "base/allocator/guarded_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequence_manager/heap_handle.h"

namespace base::sequence_manager {

class TaskQueueImpl;

class DelayedTaskHandleDelegate : public DelayedTaskHandle::Delegate {
 public:
  // `outer` is the queue the task is posted to (not owned, may be null for
  // a post that never reaches a queue).
  explicit DelayedTaskHandleDelegate(TaskQueueImpl* outer);
  DelayedTaskHandleDelegate(const DelayedTaskHandleDelegate&) = delete;
  DelayedTaskHandleDelegate& operator=(const DelayedTaskHandleDelegate&) = delete;
  ~DelayedTaskHandleDelegate() override;

  // The weak pointer to store in the posted task.
  WeakPointer<DelayedTaskHandleDelegate> GetWeakPtr();

  // DelayedTaskHandle::Delegate:
  bool IsValid() const override;
  void CancelTask() override;

  // The task is about to run: the handle stops being valid.
  void WillRunTask();

  // Where the task sits in its queue's delayed incoming heap.
  void SetHeapHandle(HeapHandle handle) { heap_handle_ = handle; }
  void ClearHeapHandle() { heap_handle_ = HeapHandle::Invalid(); }
  HeapHandle GetHeapHandle() const { return heap_handle_; }

 private:
  GuardedPtr<TaskQueueImpl> outer_;
  HeapHandle heap_handle_;
  WeakPointerFactory<DelayedTaskHandleDelegate> weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_
