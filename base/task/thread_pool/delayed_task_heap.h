// ThreadPoolDelayedTaskHeap: the delayed tasks of a thread-pool sequence,
// a min-heap whose top is the task that must run first.
//
//   ThreadPoolDelayedTaskHeap heap;
//   heap.Push(std::move(task));
//   if (heap.top().latest_delayed_run_time() <= now) run(heap.TakeTop());
//
// Order: task a comes before task b when a's latest delayed run time is
// earlier, or when both are equal and a's sequence_num is smaller (plain
// signed comparison). Pushing sifts the task up while it comes strictly
// before its parent, so it never passes an equal element. Taking the top
// moves the hole down to a leaf, each time into the child that comes first
// (the right one only when it comes strictly first), then sifts the former
// last element up from there. The tasks keep no record of their positions.
//
// Destroying the heap destroys its tasks in array order. Moving it hands
// the array over and leaves the source empty.
//
// Not thread-safe: the owning sequence's lock guards it.
#ifndef BASE_TASK_THREAD_POOL_DELAYED_TASK_HEAP_H_
#define BASE_TASK_THREAD_POOL_DELAYED_TASK_HEAP_H_

#include <cstddef>
#include <vector>

#include "base/task/thread_pool/task.h"

namespace base {

class ThreadPoolDelayedTaskHeap {
 public:
  ThreadPoolDelayedTaskHeap();
  ThreadPoolDelayedTaskHeap(ThreadPoolDelayedTaskHeap&& other) noexcept;
  ThreadPoolDelayedTaskHeap& operator=(ThreadPoolDelayedTaskHeap&& other) noexcept;
  ThreadPoolDelayedTaskHeap(const ThreadPoolDelayedTaskHeap&) = delete;
  ThreadPoolDelayedTaskHeap& operator=(const ThreadPoolDelayedTaskHeap&) = delete;
  ~ThreadPoolDelayedTaskHeap();

  bool empty() const { return tasks_.empty(); }
  size_t size() const { return tasks_.size(); }

  void Push(ThreadPoolTask task);
  // The first task in heap order; the heap must not be empty.
  const ThreadPoolTask& top() const;
  // Removes and returns the top; the heap must not be empty.
  ThreadPoolTask TakeTop();

  // Whether `a` comes strictly before `b` in heap order.
  static bool ComesBefore(const ThreadPoolTask& a, const ThreadPoolTask& b);

 private:
  // Stores `task` at `index` or higher up, moving the parents it comes
  // strictly before down into the hole.
  void SiftUp(size_t index, ThreadPoolTask task);

  std::vector<ThreadPoolTask> tasks_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_DELAYED_TASK_HEAP_H_
