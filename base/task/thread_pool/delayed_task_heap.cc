/*
 * Keeps the tasks in a vector laid out as a binary heap, where the children of index i sit at 2i +
 * 1 and 2i + 2. Push and TakeTop both work by moving a hole through the array and end in SiftUp,
 * which drops one task into its final place. ComesBefore alone decides the order, so these steps
 * must all go through it.
 */
#include "base/task/thread_pool/delayed_task_heap.h"

#include <utility>

#include "base/check.h"

namespace base {

ThreadPoolDelayedTaskHeap::ThreadPoolDelayedTaskHeap() = default;

ThreadPoolDelayedTaskHeap::ThreadPoolDelayedTaskHeap(ThreadPoolDelayedTaskHeap&& other) noexcept
    : tasks_(std::exchange(other.tasks_, {})) {}

ThreadPoolDelayedTaskHeap& ThreadPoolDelayedTaskHeap::operator=(
    ThreadPoolDelayedTaskHeap&& other) noexcept {
  if (this != &other) tasks_ = std::exchange(other.tasks_, {});
  return *this;
}

ThreadPoolDelayedTaskHeap::~ThreadPoolDelayedTaskHeap() = default;

bool ThreadPoolDelayedTaskHeap::ComesBefore(const ThreadPoolTask& a, const ThreadPoolTask& b) {
  const TickTime a_latest = a.latest_delayed_run_time();
  const TickTime b_latest = b.latest_delayed_run_time();
  if (a_latest != b_latest) return a_latest < b_latest;
  return a.sequence_num < b.sequence_num;
}

void ThreadPoolDelayedTaskHeap::Push(ThreadPoolTask task) {
  // The new slot is only a hole: SiftUp compares the task with parents and never reads the slot
  // itself.
  tasks_.emplace_back();
  SiftUp(tasks_.size() - 1, std::move(task));
}

const ThreadPoolTask& ThreadPoolDelayedTaskHeap::top() const {
  CHECK(!tasks_.empty()) << "the top of an empty delayed task heap";
  return tasks_.front();
}

ThreadPoolTask ThreadPoolDelayedTaskHeap::TakeTop() {
  CHECK(!tasks_.empty()) << "the top of an empty delayed task heap";
  ThreadPoolTask top = std::move(tasks_.front());
  // With a single task, front and back are the same element, so this takes a moved-from value that
  // the return at count 0 discards.
  ThreadPoolTask last = std::move(tasks_.back());
  tasks_.pop_back();
  const size_t count = tasks_.size();
  if (count == 0) return top;

  // The hole left by the top goes down to a leaf along the children that
  // come first; the former last element fills it from there.
  size_t hole = 0;
  while (2 * hole + 1 < count) {
    size_t child = 2 * hole + 1;
    if (child + 1 < count && ComesBefore(tasks_[child + 1], tasks_[child])) ++child;
    tasks_[hole] = std::move(tasks_[child]);
    hole = child;
  }
  // The former last task may belong above the leaf. With latest times [1, 5, 2, 6, 7, 9, 3],
  // taking 1 lifts 2 and then 9, leaving the hole at index 5; 3 then rises past 9, giving [2, 5,
  // 3, 6, 7, 9].
  SiftUp(hole, std::move(last));
  return top;
}

void ThreadPoolDelayedTaskHeap::SiftUp(size_t index, ThreadPoolTask task) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!ComesBefore(task, tasks_[parent])) break;
    tasks_[index] = std::move(tasks_[parent]);
    index = parent;
  }
  tasks_[index] = std::move(task);
}

}  // namespace base
