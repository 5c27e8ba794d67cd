// WorkQueueHeap: the min-heap of one priority of a work queue set, ordering
// its runnable work queues by the task order of their front task.
//
//   heap.insert({queue->GetFrontTaskOrder().value(), queue});
//   WorkQueue* oldest = heap.top().queue;
//   heap.erase(queue->heap_handle());
//
// Position 0 holds the smallest key; a parent's key is never greater than
// its children's (children of i are 2i + 1 and 2i + 2). Every placement of
// an entry writes its position into the queue's heap handle, and an entry
// that leaves the heap leaves the queue's handle invalid, so that a queue
// always knows where its entry is. Among equal keys an entry never moves
// ahead of another. A position outside the heap stops the process.
//
// Bound thread only, like the work queues it orders.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_H_

#include <cstddef>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/task_order.h"

namespace base::sequence_manager {

class WorkQueue;

class WorkQueueHeap {
 public:
  struct Entry {
    TaskOrder key;
    GuardedPtr<WorkQueue> queue;
  };

  WorkQueueHeap();
  WorkQueueHeap(const WorkQueueHeap&) = delete;
  WorkQueueHeap& operator=(const WorkQueueHeap&) = delete;
  WorkQueueHeap(WorkQueueHeap&&) noexcept;
  WorkQueueHeap& operator=(WorkQueueHeap&&) = delete;
  // Touches no member: the owners empty the heap before it goes.
  ~WorkQueueHeap();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // The entry with the smallest key. The heap must not be empty.
  const Entry& top() const;
  // The entry at `position` (tests walk the heap with it).
  const Entry& at(size_t position) const;

  void insert(Entry entry);
  void erase(HeapHandle position);
  // Replaces the entry at `position` (whose queue's handle is cleared) and
  // restores the order, moving the new entry down when its key grew and up
  // otherwise.
  void Replace(HeapHandle position, Entry entry);
  // Replace at the top, moving the new entry down.
  void ReplaceTop(Entry entry);
  // Removes the top entry.
  void pop() { erase(HeapHandle(0)); }
  // Removes every entry, leaving every member's handle invalid.
  void clear();

 private:
  size_t CheckedIndex(HeapHandle position) const;
  // Stores `entry` at `position` and tells its queue.
  void Place(size_t position, Entry&& entry);
  // The final position for an entry of `key` moved up from the hole at
  // `hole`, moving the parents it passes down.
  size_t SiftUp(size_t hole, const TaskOrder& key);
  // The final position for an entry of `key` moved down from the hole at
  // `hole` within the first `size` positions: children smaller than the key
  // move up.
  size_t SiftDown(size_t hole, const TaskOrder& key, size_t size);
  // Moves the hole at `hole` down to a leaf within the first `size`
  // positions, always moving the smaller child up.
  size_t MoveHoleToLeaf(size_t hole, size_t size);
  // The child of `parent` with the smaller key (the right one only when the
  // left one is greater), which must exist within `size`.
  size_t SmallerChild(size_t parent, size_t size) const;

  std::vector<Entry> entries_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_H_
