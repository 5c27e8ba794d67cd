/*
 * Keeps one heap per priority in step with the front tasks of the registered work queues, and
 * tells the observer when a heap gains its first entry or loses its last. Each notification asks
 * the queue for its current front task order: a key means the queue belongs in the heap of its set
 * index, no key means that it must have no entry. The queue itself stores its set index and its
 * heap handle, so an entry is found without a search. The observer is called after the heap has
 * changed, so it sees the new state.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include "base/check.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager {

WorkQueueSets::WorkQueueSets(const char* name, Observer* observer, size_t priority_count)
    : name_(name), heaps_(priority_count), observer_(observer) {}

WorkQueueSets::~WorkQueueSets() = default;

WorkQueueHeap& WorkQueueSets::Heap(size_t set_index) {
  CHECK(set_index < heaps_.size()) << "work queue set index " << set_index << " of "
                                   << heaps_.size();
  return heaps_[set_index];
}

const WorkQueueHeap& WorkQueueSets::Heap(size_t set_index) const {
  CHECK(set_index < heaps_.size()) << "work queue set index " << set_index << " of "
                                   << heaps_.size();
  return heaps_[set_index];
}

void WorkQueueSets::InsertIntoHeap(WorkQueue* work_queue, const TaskOrder& key) {
  const size_t set_index = work_queue->work_queue_set_index();
  WorkQueueHeap& heap = Heap(set_index);
  // Must be read before the insertion, which makes the heap non-empty in any case.
  const bool was_empty = heap.empty();
  heap.insert({key, work_queue});
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(set_index);
}

void WorkQueueSets::EraseFromHeap(WorkQueue* work_queue) {
  const size_t set_index = work_queue->work_queue_set_index();
  WorkQueueHeap& heap = Heap(set_index);
  // The queue must have an entry: the heap stops the process on an invalid handle.
  heap.erase(work_queue->heap_handle());
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(set_index);
}

void WorkQueueSets::AddQueue(WorkQueue* work_queue, size_t set_index) {
  CHECK(!work_queue->work_queue_sets()) << "a work queue added to a second set";
  CHECK(set_index < heaps_.size()) << "work queue set index " << set_index << " of "
                                   << heaps_.size();
  const std::optional<TaskOrder> key = work_queue->GetFrontTaskOrder();
  work_queue->AssignToWorkQueueSets(this);
  work_queue->AssignSetIndex(set_index);
  // An empty or blocked queue is registered without an entry and enters the heap later, through
  // OnTaskPushedToEmptyQueue.
  if (key) InsertIntoHeap(work_queue, *key);
}

void WorkQueueSets::RemoveQueue(WorkQueue* work_queue) {
  const bool has_entry = work_queue->heap_handle().IsValid();
  CHECK(!has_entry || work_queue->work_queue_sets() == this)
      << "a work queue removed from a set it does not belong to";
  work_queue->AssignToWorkQueueSets(nullptr);
  // Still finds the right heap, because clearing the set pointer above leaves the queue's set
  // index and handle as they were.
  if (has_entry) EraseFromHeap(work_queue);
}

void WorkQueueSets::ChangeSetIndex(WorkQueue* work_queue, size_t set_index) {
  CHECK(set_index < heaps_.size()) << "work queue set index " << set_index << " of "
                                   << heaps_.size();
  const size_t old_index = work_queue->work_queue_set_index();
  if (old_index == set_index) return;
  const std::optional<TaskOrder> key = work_queue->GetFrontTaskOrder();
  const bool had_entry = work_queue->heap_handle().IsValid();
  // Erases directly instead of through EraseFromHeap, which would report the old heap empty before
  // the new one has gained the queue. It must also come before AssignSetIndex, as the handle is a
  // position in the old heap.
  if (had_entry) Heap(old_index).erase(work_queue->heap_handle());
  work_queue->AssignSetIndex(set_index);
  if (key) InsertIntoHeap(work_queue, *key);
  // Moving the only runnable queue from 0 to 2 reports 2 non-empty and then 0 empty. A queue that
  // had an entry but no longer has a key only reports the loss.
  if (had_entry && Heap(old_index).empty()) observer_->WorkQueueSetBecameEmpty(old_index);
}

void WorkQueueSets::OnQueuesFrontTaskChanged(WorkQueue* work_queue) {
  CHECK(work_queue->heap_handle().IsValid())
      << "front task change of a work queue that has no heap entry";
  const std::optional<TaskOrder> key = work_queue->GetFrontTaskOrder();
  if (!key) {
    EraseFromHeap(work_queue);
    return;
  }
  // Replacing leaves the heap's size as it is, so the observer has nothing to hear.
  Heap(work_queue->work_queue_set_index()).Replace(work_queue->heap_handle(), {*key, work_queue});
}

void WorkQueueSets::OnTaskPushedToEmptyQueue(WorkQueue* work_queue) {
  const std::optional<TaskOrder> key = work_queue->GetFrontTaskOrder();
  CHECK(key) << "a work queue reported runnable without a runnable front task";
  // A queue whose fence was replaced silently may still hold its old entry;
  // it is updated in place rather than entered twice.
  if (work_queue->heap_handle().IsValid()) {
    Heap(work_queue->work_queue_set_index())
        .Replace(work_queue->heap_handle(), {*key, work_queue});
    return;
  }
  InsertIntoHeap(work_queue, *key);
}

void WorkQueueSets::OnPopMinQueueInSet(WorkQueue* work_queue) {
  CHECK(work_queue->heap_handle() == HeapHandle(0))
      << "a work queue gave up its front task without being the top of its heap";
  // Read after the front task was taken, so this is the order of the next task, or none when the
  // queue is now empty or its next task is behind the fence.
  const std::optional<TaskOrder> key = work_queue->GetFrontTaskOrder();
  WorkQueueHeap& heap = Heap(work_queue->work_queue_set_index());
  if (key) {
    heap.ReplaceTop({*key, work_queue});
    return;
  }
  heap.pop();
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(work_queue->work_queue_set_index());
}

void WorkQueueSets::OnQueueBlocked(WorkQueue* work_queue) {
  // A queue without an entry, such as one that was already empty, needs no change and causes no
  // report.
  if (work_queue->heap_handle().IsValid()) EraseFromHeap(work_queue);
}

std::optional<WorkQueueSets::OldestQueueAndTaskOrder>
WorkQueueSets::GetOldestQueueAndTaskOrderInSet(size_t set_index) const {
  const WorkQueueHeap& heap = Heap(set_index);
  if (heap.empty()) return std::nullopt;
  return OldestQueueAndTaskOrder{heap.top().queue, heap.top().key};
}

bool WorkQueueSets::IsSetEmpty(size_t set_index) const { return Heap(set_index).empty(); }

}  // namespace base::sequence_manager
