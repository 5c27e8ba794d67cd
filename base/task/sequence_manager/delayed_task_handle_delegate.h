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
// Threading: the delegate belongs to the sequence of its task queue, like
// the heap it points into: it is created by the post (on any thread), and
// IsValid, the heap positions, WillRunTask and its destruction happen on
// that sequence. CancelTask alone may be called from any thread: off the
// queue's bound thread it touches neither the heap nor the task and posts
// the cancellation to the queue's sequence, where it takes effect in order
// with the sequence's other immediate work (a task that starts before that
// still runs; a handle destroyed before that leaves its task cancelled
// anyway).
#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequence_manager/heap_handle.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class AssociatedThreadId;
class TaskQueueHooks;

class DelayedTaskHandleDelegate : public DelayedTaskHandle::Delegate {
 public:
  // `outer` is the queue the task is posted to (not owned; null for a post
  // that never reaches a queue). Its thread record and default runner are
  // kept, for cancellations from other threads.
  explicit DelayedTaskHandleDelegate(TaskQueueHooks* outer);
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
  // Whether the calling thread must hand the cancellation to the queue's
  // sequence.
  bool MustRouteCancellation() const;

  GuardedPtr<TaskQueueHooks> outer_;
  HeapHandle heap_handle_;
  RefPtr<AssociatedThreadId> associated_thread_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  WeakPointerFactory<DelayedTaskHandleDelegate> weak_factory_{this};
  // For the cancellations posted from other threads; invalidated only by
  // the delegate's destruction.
  WeakPointerFactory<DelayedTaskHandleDelegate> routed_cancel_weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_DELEGATE_H_
