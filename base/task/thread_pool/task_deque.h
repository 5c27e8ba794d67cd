// ThreadPoolTaskDeque: the immediate tasks of a thread-pool sequence, in
// posting order, in a RingDeque.
//
//   ThreadPoolTaskDeque queue;
//   queue.PushBack(std::move(task));
//   ThreadPoolTask next = queue.TakeFront();
//
// The ring's rules are RingDeque's (base/containers/ring_deque.h): a buffer
// of n slots holds at most n - 1 tasks (the capacity); taking the front
// shrinks the buffer to max(3, size + size / 4) when the capacity is more
// than 3 and at least half of it is empty. Appending to a full deque grows
// it by RingDequeGrowth::kQuarterMoreThanNeeded, to max(3, needed +
// needed / 4) with needed the size after the append. Buffers come from the
// process allocator.
//
// Destroying the deque destroys its tasks front to back. Moving it hands
// the buffer over and leaves the source empty, without a buffer.
//
// Not thread-safe: the owning sequence's lock guards it.
#ifndef BASE_TASK_THREAD_POOL_TASK_DEQUE_H_
#define BASE_TASK_THREAD_POOL_TASK_DEQUE_H_

#include <cstddef>
#include <utility>

#include "base/check.h"
#include "base/containers/ring_deque.h"
#include "base/task/thread_pool/task.h"

namespace base {

class ThreadPoolTaskDeque {
 public:
  bool empty() const { return tasks_.empty(); }
  size_t size() const { return tasks_.size(); }
  // The number of tasks the current buffer holds (0 without a buffer).
  size_t capacity() const { return tasks_.capacity(); }

  void PushBack(ThreadPoolTask task) { tasks_.push_back(std::move(task)); }
  // The oldest task; the deque must not be empty.
  const ThreadPoolTask& front() const {
    CHECK(!empty()) << "the front of an empty task deque";
    return tasks_.front();
  }
  // Removes and returns the oldest task, then shrinks the buffer when the
  // rule above says so; the deque must not be empty.
  ThreadPoolTask TakeFront() {
    CHECK(!empty()) << "the front of an empty task deque";
    ThreadPoolTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  RingDeque<ThreadPoolTask, RingDequeGrowth::kQuarterMoreThanNeeded> tasks_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_DEQUE_H_
