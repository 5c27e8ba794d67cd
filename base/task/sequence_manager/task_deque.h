// TaskDeque: the double-ended queue of tasks behind every work queue and
// every immediate incoming queue, a singly linked list of ring buffers.
//
//   TaskDeque tasks;
//   tasks.push_back(std::move(task));
//   Task next = std::move(tasks.front());
//   tasks.pop_front();
//   if (tasks.empty()) tasks.MaybeShrinkQueue();
//
// A ring of capacity c holds at most c - 1 tasks. Growth never moves a
// task: a push at the back of a full tail ring appends a ring of capacity
// 2 + c + c / 2 (c = the tail's capacity; the first ring has capacity 4),
// and a push at the front of a full head ring puts a ring of capacity 4 in
// front. A pop that empties the head ring frees it when another ring
// follows.
//
// Memory goes back only through MaybeShrinkQueue, which the owners call
// when a queue has just become empty: at most once per 5 seconds of the
// global clock (TickTime::Now), and only when the largest size seen since
// the last check, plus one, plus 16 is still below the total capacity, the
// rings are replaced by one ring of that size (at least 4).
//
// Not thread-safe: one thread at a time uses a deque (an incoming queue is
// guarded by its task queue's lock).
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "base/task/sequence_manager/task.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

class TaskDeque {
 private:
  class TaskRing;

 public:
  static constexpr size_t kMinimumRingCapacity = 4;
  static constexpr size_t kShrinkThreshold = 16;
  static constexpr TimeSpan kMinimumShrinkInterval = TimeSpan::FromSeconds(5);

  // Visits the tasks from front to back. Invalidated by any change to the
  // deque.
  template <typename DequeTask>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Task;
    using difference_type = std::ptrdiff_t;
    using pointer = DequeTask*;
    using reference = DequeTask&;

    Iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    Iterator& operator++();
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.ring_ == b.ring_ && a.index_ == b.index_;
    }

   private:
    friend class TaskDeque;
    Iterator(TaskRing* ring, size_t index) : ring_(ring), index_(index) {}

    TaskRing* ring_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<Task>;
  using const_iterator = Iterator<const Task>;

  TaskDeque();
  TaskDeque(TaskDeque&& other) noexcept;
  // Destroys this deque's tasks, then takes `other`'s whole state; `other`
  // is left a fresh empty deque.
  TaskDeque& operator=(TaskDeque&& other) noexcept;
  TaskDeque(const TaskDeque&) = delete;
  TaskDeque& operator=(const TaskDeque&) = delete;
  // Destroys the tasks front to back.
  ~TaskDeque();

  // Exchanges the whole state: rings, size, high-water mark and next shrink
  // time.
  void swap(TaskDeque& other) noexcept;

  void push_back(Task task);
  void push_front(Task task);
  // The deque must not be empty.
  Task& front();
  const Task& front() const;
  // Destroys the front task. The deque must not be empty.
  void pop_front();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The summed capacities of all rings.
  size_t capacity() const;

  // Moves every task into one new ring of capacity `n`, which must exceed
  // size().
  void SetCapacity(size_t n);
  // Gives memory back (see the header comment).
  void MaybeShrinkQueue();

  iterator begin();
  iterator end() { return iterator(); }
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(); }

  // Test views.
  size_t max_size_for_testing() const { return max_size_; }
  TickTime next_resize_time_for_testing() const { return next_resize_time_; }
  // The ring capacities from head to tail.
  template <typename Visit>
  void ForEachRingCapacityForTesting(Visit visit) const;

 private:
  class TaskRing {
   public:
    // Zero-filled storage for `capacity` slots; a capacity whose byte size
    // overflows stops the process.
    explicit TaskRing(size_t capacity);
    TaskRing(const TaskRing&) = delete;
    TaskRing& operator=(const TaskRing&) = delete;
    // Destroys the ring's tasks front to back (not those of later rings).
    ~TaskRing();

    bool empty() const { return front_index_ == back_index_; }
    bool CanPush() const { return Step(back_index_) != front_index_; }
    size_t capacity() const { return capacity_; }

    void push_back(Task&& task);
    void push_front(Task&& task);
    Task& front() { return elements_[Step(front_index_)]; }
    void pop_front();

    // Slot index arithmetic, wrapping at the capacity.
    size_t Step(size_t index) const { return index + 1 == capacity_ ? 0 : index + 1; }
    size_t StepBack(size_t index) const { return index == 0 ? capacity_ - 1 : index - 1; }

    size_t front_index_ = 0;
    size_t back_index_ = 0;
    void* storage_ = nullptr;
    Task* elements_ = nullptr;
    size_t capacity_ = 0;
    std::unique_ptr<TaskRing> next_;
  };

  // Frees every ring, destroying the tasks front to back.
  void DestroyRings();

  std::unique_ptr<TaskRing> head_;
  TaskRing* tail_ = nullptr;
  size_t size_ = 0;
  size_t max_size_ = 0;
  TickTime next_resize_time_;
};

template <typename DequeTask>
typename TaskDeque::Iterator<DequeTask>::reference TaskDeque::Iterator<DequeTask>::operator*()
    const {
  return ring_->elements_[index_];
}

template <typename DequeTask>
TaskDeque::Iterator<DequeTask>& TaskDeque::Iterator<DequeTask>::operator++() {
  // `index_` is the slot of the current task; step to the next slot, and on
  // to the next non-empty ring when this ring has no more tasks.
  if (index_ != ring_->back_index_) {
    index_ = ring_->Step(index_);
    return *this;
  }
  for (ring_ = ring_->next_.get(); ring_; ring_ = ring_->next_.get()) {
    if (!ring_->empty()) {
      index_ = ring_->Step(ring_->front_index_);
      return *this;
    }
  }
  index_ = 0;
  return *this;
}

template <typename Visit>
void TaskDeque::ForEachRingCapacityForTesting(Visit visit) const {
  for (const TaskRing* ring = head_.get(); ring; ring = ring->next_.get()) {
    visit(ring->capacity());
  }
}

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
