/*
 * Keeps a binary min-heap in a vector by moving a hole instead of swapping entries. The moving
 * entry is held aside, SiftUp, SiftDown or MoveHoleToLeaf shift other entries into the gap, and
 * Place stores the held entry where the hole ends up. The shifts go through Place too, so the
 * handles of the queues that are passed stay right along the way. Operations that take an entry
 * out clear its queue's handle while the slot still names that queue.
 */
#include "base/task/sequence_manager/work_queue_heap.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager {

WorkQueueHeap::WorkQueueHeap() = default;
WorkQueueHeap::WorkQueueHeap(WorkQueueHeap&&) noexcept = default;

// The owners empty their heaps (by removing every queue) before they go; a
// heap that still holds entries at this point may point at queues that are
// already gone, so it leaves them alone.
WorkQueueHeap::~WorkQueueHeap() = default;

const WorkQueueHeap::Entry& WorkQueueHeap::top() const {
  CHECK(!entries_.empty()) << "top of an empty work queue heap";
  return entries_[0];
}

const WorkQueueHeap::Entry& WorkQueueHeap::at(size_t position) const {
  CHECK(position < entries_.size()) << "work queue heap position " << position;
  return entries_[position];
}

size_t WorkQueueHeap::CheckedIndex(HeapHandle position) const {
  CHECK(position.IsValid() && static_cast<uint64_t>(position.index()) < entries_.size())
      << "work queue heap position " << position.index() << " of " << entries_.size();
  return static_cast<size_t>(position.index());
}

void WorkQueueHeap::Place(size_t position, Entry&& entry) {
  entries_[position] = std::move(entry);
  entries_[position].queue->set_heap_handle(HeapHandle(static_cast<int64_t>(position)));
}

size_t WorkQueueHeap::SiftUp(size_t hole, const TaskOrder& key) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    // Only a strictly greater parent gives way: an entry of key 5 that arrives under a parent of
    // key 5 stays below it.
    if (!(entries_[parent].key > key)) break;
    Place(hole, std::move(entries_[parent]));
    hole = parent;
  }
  return hole;
}

size_t WorkQueueHeap::SmallerChild(size_t parent, size_t size) const {
  const size_t left = 2 * parent + 1;
  const size_t right = left + 1;
  // The right child may lie outside the heap: with size 4, parent 1 has child 3 but no child 4.
  if (right < size && entries_[left].key > entries_[right].key) return right;
  return left;
}

size_t WorkQueueHeap::SiftDown(size_t hole, const TaskOrder& key, size_t size) {
  while (2 * hole + 1 < size) {
    const size_t child = SmallerChild(hole, size);
    if (!(entries_[child].key < key)) break;
    Place(hole, std::move(entries_[child]));
    hole = child;
  }
  return hole;
}

size_t WorkQueueHeap::MoveHoleToLeaf(size_t hole, size_t size) {
  while (2 * hole + 1 < size) {
    const size_t child = SmallerChild(hole, size);
    Place(hole, std::move(entries_[child]));
    hole = child;
  }
  return hole;
}

void WorkQueueHeap::insert(Entry entry) {
  CHECK(entry.queue) << "a work queue heap entry without a queue";
  entries_.push_back(std::move(entry));
  size_t hole = entries_.size() - 1;
  Entry moving = std::move(entries_[hole]);
  hole = SiftUp(hole, moving.key);
  Place(hole, std::move(moving));
}

void WorkQueueHeap::erase(HeapHandle position) {
  const size_t index = CheckedIndex(position);
  entries_[index].queue->set_heap_handle(HeapHandle::Invalid());
  const size_t last = entries_.size() - 1;
  if (index != last) {
    Entry taken = std::move(entries_[last]);
    // Passing `last` as the size keeps the slot emptied above out of the comparisons.
    size_t hole = MoveHoleToLeaf(index, last);
    // The moved entry may have to climb past `index` itself, as it can come from another subtree.
    // With keys 1, 10, 2, 11, 12, 3, 4, erasing position 3 takes out the 4, which passes the 10
    // and ends at position 1.
    hole = SiftUp(hole, taken.key);
    Place(hole, std::move(taken));
  }
  entries_.pop_back();
}

void WorkQueueHeap::Replace(HeapHandle position, Entry entry) {
  CHECK(entry.queue) << "a work queue heap entry without a queue";
  const size_t index = CheckedIndex(position);
  const TaskOrder old_key = entries_[index].key;
  // Cleared before Place runs: when `entry` names the same queue, Place makes the handle valid
  // again.
  entries_[index].queue->set_heap_handle(HeapHandle::Invalid());
  // An equal key takes the SiftUp branch and stops at once, so the entry keeps its position.
  const size_t hole = entry.key > old_key ? SiftDown(index, entry.key, entries_.size())
                                          : SiftUp(index, entry.key);
  Place(hole, std::move(entry));
}

void WorkQueueHeap::ReplaceTop(Entry entry) {
  CHECK(entry.queue) << "a work queue heap entry without a queue";
  CHECK(!entries_.empty()) << "replacing the top of an empty work queue heap";
  entries_[0].queue->set_heap_handle(HeapHandle::Invalid());
  const size_t hole = SiftDown(0, entry.key, entries_.size());
  Place(hole, std::move(entry));
}

void WorkQueueHeap::clear() {
  for (Entry& entry : entries_) entry.queue->set_heap_handle(HeapHandle::Invalid());
  entries_.clear();
}

}  // namespace base::sequence_manager
