// ThreadPoolTaskDeque: the immediate tasks of a thread-pool sequence, in
// posting order, in a ring buffer.
//
//   ThreadPoolTaskDeque queue;
//   queue.PushBack(std::move(task));
//   ThreadPoolTask next = queue.TakeFront();
//
// A buffer of n slots holds at most n - 1 tasks (the capacity): one slot
// always stays free, so that equal begin and end indices mean empty.
// Appending to a full deque moves the tasks, in order, to the start of a
// buffer of capacity max(3, needed + needed / 4), where needed is the size
// after the append. Taking the front may shrink the buffer: when the
// capacity is more than 3 and at least half of it is empty, the capacity
// becomes max(3, size + size / 4) if that is smaller than the current one,
// the tasks again moving in order to the start of the new buffer. Buffers
// come from the process allocator.
//
// Destroying the deque destroys its tasks front to back. Moving it hands
// the buffer over and leaves the source empty, without a buffer.
//
// Not thread-safe: the owning sequence's lock guards it.
#ifndef BASE_TASK_THREAD_POOL_TASK_DEQUE_H_
#define BASE_TASK_THREAD_POOL_TASK_DEQUE_H_

#include <cstddef>

#include "base/task/thread_pool/task.h"

namespace base {

class ThreadPoolTaskDeque {
 public:
  ThreadPoolTaskDeque();
  ThreadPoolTaskDeque(ThreadPoolTaskDeque&& other) noexcept;
  ThreadPoolTaskDeque& operator=(ThreadPoolTaskDeque&& other) noexcept;
  ThreadPoolTaskDeque(const ThreadPoolTaskDeque&) = delete;
  ThreadPoolTaskDeque& operator=(const ThreadPoolTaskDeque&) = delete;
  ~ThreadPoolTaskDeque();

  bool empty() const { return begin_ == end_; }
  size_t size() const;
  // The number of tasks the current buffer holds (0 without a buffer).
  size_t capacity() const { return slots_ == 0 ? 0 : slots_ - 1; }

  void PushBack(ThreadPoolTask task);
  // The oldest task; the deque must not be empty.
  const ThreadPoolTask& front() const;
  // Removes and returns the oldest task, then shrinks the buffer when the
  // rule above says so; the deque must not be empty.
  ThreadPoolTask TakeFront();

 private:
  // Moves the tasks in order to the start of a buffer of `new_slots`
  // slots (more than the size) and frees the old one.
  void Reallocate(size_t new_slots);
  // Destroys every task, front to back, and frees the buffer.
  void DestroyAll();

  // Raw storage for `slots_` tasks; those from begin_ up to end_ (wrapping
  // at slots_) are constructed.
  ThreadPoolTask* buffer_ = nullptr;
  size_t slots_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_DEQUE_H_
