/*
 * Keeps the tasks in a vector laid out as a binary heap, where the children of slot i are slots 2i
 * + 1 and 2i + 2. push and remove take a task out, move the resulting hole through the array and
 * let SiftUp store the task; each of these stores goes through Place, so the reported positions
 * stay current. SweepCancelledTasks instead reorders in bulk and reports the positions once at the
 * end.
 */
#include "base/task/sequence_manager/delayed_incoming_queue.h"

#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/check.h"

namespace base::sequence_manager {

DelayedIncomingQueue::DelayedIncomingQueue() = default;

DelayedIncomingQueue& DelayedIncomingQueue::operator=(DelayedIncomingQueue&& other) noexcept {
  if (this == &other) return *this;
  ClearAllHeapHandles();
  // The old tasks are destroyed only once this queue holds its new state, so
  // that a task destructor that reaches this queue finds it consistent.
  std::vector<Task> old_tasks = std::move(heap_);
  // The tasks keep their indexes, so the positions their delegates hold stay right without being
  // written again.
  heap_ = std::move(other.heap_);
  other.heap_.clear();
  pending_high_res_tasks_ = other.pending_high_res_tasks_;
  other.pending_high_res_tasks_ = 0;
  while (!old_tasks.empty()) old_tasks.pop_back();
  return *this;
}

DelayedIncomingQueue::~DelayedIncomingQueue() {
  ClearAllHeapHandles();
  while (!heap_.empty()) heap_.pop_back();
}

void DelayedIncomingQueue::ClearAllHeapHandles() {
  for (Task& task : heap_) task.ClearHeapHandle();
}

bool DelayedIncomingQueue::Before(const Task& a, const Task& b) {
  const TickTime a_latest = a.latest_delayed_run_time();
  const TickTime b_latest = b.latest_delayed_run_time();
  if (a_latest != b_latest) return a_latest < b_latest;
  return a.sequence_num < b.sequence_num;
}

void DelayedIncomingQueue::Place(size_t index, Task&& task) {
  heap_[index] = std::move(task);
  heap_[index].SetHeapHandle(HeapHandle(static_cast<int64_t>(index)));
}

// `task` must not refer to a slot of `heap_`: the first Place could overwrite it before it is
// stored. push and remove therefore move it into a local first.
void DelayedIncomingQueue::SiftUp(size_t index, Task&& task) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!Before(task, heap_[parent])) break;
    Place(index, std::move(heap_[parent]));
    index = parent;
  }
  Place(index, std::move(task));
}

void DelayedIncomingQueue::push(Task task) {
  CHECK(task.task) << "a delayed task without a closure";
  if (task.is_high_res) ++pending_high_res_tasks_;
  heap_.push_back(std::move(task));
  const size_t index = heap_.size() - 1;
  Task moving(std::move(heap_[index]));
  SiftUp(index, std::move(moving));
}

const Task& DelayedIncomingQueue::top() const {
  CHECK(!heap_.empty()) << "top of an empty delayed incoming queue";
  return heap_[0];
}

Task DelayedIncomingQueue::take_top() { return remove(HeapHandle(0)); }

Task DelayedIncomingQueue::remove(HeapHandle position) {
  CHECK(position.IsValid() && static_cast<uint64_t>(position.index()) < heap_.size())
      << "delayed incoming queue position " << position.index() << " of " << heap_.size();
  const size_t index = static_cast<size_t>(position.index());
  heap_[index].ClearHeapHandle();
  Task result(std::move(heap_[index]));
  const size_t last = heap_.size() - 1;
  if (index != last) {
    heap_[last].ClearHeapHandle();
    Task taken(std::move(heap_[last]));
    // Move the hole down to a leaf of the heap without its last slot, then
    // put the last task in from there.
    size_t hole = index;
    while (2 * hole + 1 < last) {
      const size_t left = 2 * hole + 1;
      const size_t right = left + 1;
      // The slot at `last` has been moved from, so it must not be compared; on a tie the left
      // child moves up.
      const size_t child = right < last && Before(heap_[right], heap_[left]) ? right : left;
      Place(hole, std::move(heap_[child]));
      hole = child;
    }
    // The last task may come from another subtree and rise above `index`. With keys 1, 10, 2, 11,
    // 12, 3, 4, removing slot 3 leaves the hole there for 4, which passes 10 and ends in slot 1:
    // 1, 4, 2, 10, 12, 3.
    SiftUp(hole, std::move(taken));
  }
  heap_.pop_back();
  if (result.is_high_res) --pending_high_res_tasks_;
  return result;
}

void DelayedIncomingQueue::SweepCancelledTasks() {
  absl::InlinedVector<Task, 8> removed;
  size_t kept = 0;
  for (size_t i = 0; i < heap_.size(); ++i) {
    Task& task = heap_[i];
    if (task.task.IsCancelled()) {
      if (task.is_high_res) --pending_high_res_tasks_;
      task.ClearHeapHandle();
      removed.push_back(std::move(task));
      continue;
    }
    // Survivors close up over the gaps; the test avoids moving a task onto itself.
    if (kept != i) heap_[kept] = std::move(task);
    ++kept;
  }
  // With nothing removed, no task has moved and the reported positions still hold.
  if (removed.empty()) return;
  heap_.erase(heap_.begin() + static_cast<ptrdiff_t>(kept), heap_.end());

  // Bottom-up heap construction over the survivors; their positions are
  // written once the order is final.
  const size_t count = heap_.size();
  // Below two tasks, `count - 2` would wrap around as an unsigned value.
  if (count >= 2) {
    // Starts at the last slot that has a child and works back to the root: 8 survivors visit slots
    // 3, 2, 1 and 0.
    for (size_t start = (count - 2) / 2 + 1; start-- > 0;) {
      Task moving(std::move(heap_[start]));
      size_t hole = start;
      while (2 * hole + 1 < count) {
        const size_t left = 2 * hole + 1;
        const size_t right = left + 1;
        const size_t child = right < count && Before(heap_[right], heap_[left]) ? right : left;
        if (!Before(heap_[child], moving)) break;
        heap_[hole] = std::move(heap_[child]);
        hole = child;
      }
      heap_[hole] = std::move(moving);
    }
  }
  for (size_t i = 0; i < count; ++i) heap_[i].SetHeapHandle(HeapHandle(static_cast<int64_t>(i)));
  // `removed` is destroyed here, with the heap consistent.
}

}  // namespace base::sequence_manager
