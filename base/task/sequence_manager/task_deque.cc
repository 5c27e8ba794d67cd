/*
 * Keeps tasks in order in a chain of ring buffers. Each ring owns its successor through next_,
 * head_ owns the first, and tail_ is a plain pointer to the last. Pushing onto a full ring links a
 * new one, so queued tasks stay in place as the deque grows; only SetCapacity moves them, into a
 * single ring.
 */
#include "base/task/sequence_manager/task_deque.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/process/memory.h"

namespace base::sequence_manager {

TaskDeque::TaskRing::TaskRing(size_t capacity) : capacity_(capacity) {
  // The upper bound keeps the byte count passed to calloc from overflowing.
  CHECK(capacity >= 1 && capacity <= SIZE_MAX / sizeof(Task))
      << "task ring of " << capacity << " slots";
  // Raw memory only: a slot holds a Task from the placement new of a push until its pop.
  storage_ = std::calloc(capacity, sizeof(Task));
  if (!storage_) EndProcessForOutOfMemory(capacity * sizeof(Task));
  elements_ = static_cast<Task*>(storage_);
}

TaskDeque::TaskRing::~TaskRing() {
  while (!empty()) pop_front();
  std::free(storage_);
}

// back_index_ is the last task's slot and front_index_ the slot before the first, so this steps
// and then constructs, while push_front constructs and then steps. The caller checks for room.
void TaskDeque::TaskRing::push_back(Task&& task) {
  back_index_ = Step(back_index_);
  new (&elements_[back_index_]) Task(std::move(task));
}

void TaskDeque::TaskRing::push_front(Task&& task) {
  new (&elements_[front_index_]) Task(std::move(task));
  front_index_ = StepBack(front_index_);
}

void TaskDeque::TaskRing::pop_front() {
  front_index_ = Step(front_index_);
  elements_[front_index_].~Task();
}

TaskDeque::TaskDeque() = default;

TaskDeque::TaskDeque(TaskDeque&& other) noexcept { swap(other); }

TaskDeque& TaskDeque::operator=(TaskDeque&& other) noexcept {
  if (this != &other) {
    // The temporary leaves the source empty and destroys this deque's old tasks at the end of the
    // block.
    TaskDeque taken(std::move(other));
    swap(taken);
  }
  return *this;
}

TaskDeque::~TaskDeque() { DestroyRings(); }

void TaskDeque::DestroyRings() {
  // Ring by ring, so that a long chain of small front rings is not freed by
  // recursion.
  std::unique_ptr<TaskRing> ring = std::move(head_);
  tail_ = nullptr;
  while (ring) {
    std::unique_ptr<TaskRing> next = std::move(ring->next_);
    ring.reset();
    ring = std::move(next);
  }
  size_ = 0;
}

void TaskDeque::swap(TaskDeque& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
  std::swap(max_size_, other.max_size_);
  std::swap(next_resize_time_, other.next_resize_time_);
}

void TaskDeque::push_back(Task task) {
  if (!tail_) {
    head_ = std::make_unique<TaskRing>(kMinimumRingCapacity);
    tail_ = head_.get();
  } else if (!tail_->CanPush()) {
    const size_t c = tail_->capacity();
    // Grows by about half: a full ring of 8 slots is followed by one of 2 + 8 + 4 = 14.
    tail_->next_ = std::make_unique<TaskRing>(2 + c + c / 2);
    tail_ = tail_->next_.get();
  }
  tail_->push_back(std::move(task));
  ++size_;
  if (size_ > max_size_) max_size_ = size_;
}

void TaskDeque::push_front(Task task) {
  if (!head_) {
    head_ = std::make_unique<TaskRing>(kMinimumRingCapacity);
    tail_ = head_.get();
  } else if (!head_->CanPush()) {
    auto ring = std::make_unique<TaskRing>(kMinimumRingCapacity);
    ring->next_ = std::move(head_);
    head_ = std::move(ring);
  }
  head_->push_front(std::move(task));
  ++size_;
  if (size_ > max_size_) max_size_ = size_;
}

Task& TaskDeque::front() {
  CHECK(size_ != 0) << "front of an empty task deque";
  return head_->front();
}

const Task& TaskDeque::front() const { return const_cast<TaskDeque*>(this)->front(); }

void TaskDeque::pop_front() {
  CHECK(size_ != 0) << "pop from an empty task deque";
  head_->pop_front();
  --size_;
  // front() reads only the head ring, so a drained head gives way to its successor; the last ring
  // stays for reuse.
  if (head_->empty() && head_->next_) {
    std::unique_ptr<TaskRing> next = std::move(head_->next_);
    head_ = std::move(next);
  }
}

size_t TaskDeque::capacity() const {
  size_t total = 0;
  for (const TaskRing* ring = head_.get(); ring; ring = ring->next_.get()) {
    total += ring->capacity();
  }
  return total;
}

void TaskDeque::SetCapacity(size_t n) {
  // Strictly greater, because the slot at front_index_ stays free: n slots hold n - 1 tasks.
  CHECK(n > size_) << "a ring of capacity " << n << " cannot hold " << size_ << " tasks";
  auto ring = std::make_unique<TaskRing>(n);
  for (TaskRing* old = head_.get(); old; old = old->next_.get()) {
    while (!old->empty()) {
      ring->push_back(std::move(old->front()));
      old->pop_front();
    }
  }
  // Saved first, since DestroyRings() zeroes size_.
  const size_t size = size_;
  DestroyRings();
  head_ = std::move(ring);
  tail_ = head_.get();
  size_ = size;
}

void TaskDeque::MaybeShrinkQueue() {
  if (!tail_) return;
  const TickTime now = TickTime::Now();
  if (now < next_resize_time_) return;
  size_t wanted = max_size_ + 1;
  if (wanted < kMinimumRingCapacity) wanted = kMinimumRingCapacity;
  // The peak restarts from the current size even when no shrink follows. A peak of 20 asks for at
  // least 21 slots, enough for SetCapacity's check as the peak is never below size_.
  max_size_ = size_;
  if (wanted + kShrinkThreshold >= capacity()) return;
  SetCapacity(wanted);
  // Only an actual shrink starts the waiting interval.
  next_resize_time_ = now + kMinimumShrinkInterval;
}

TaskDeque::iterator TaskDeque::begin() {
  if (size_ == 0) return end();
  return iterator(head_.get(), head_->Step(head_->front_index_));
}

TaskDeque::const_iterator TaskDeque::begin() const {
  if (size_ == 0) return end();
  return const_iterator(head_.get(), head_->Step(head_->front_index_));
}

}  // namespace base::sequence_manager
