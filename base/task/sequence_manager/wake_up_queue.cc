/*
 * Keeps one wake-up per task queue in a binary min-heap stored in a vector, ordered by latest
 * time. Changes enter through SetNextWakeUpForQueue, which finds the queue's entry by the position
 * stored in the queue, repairs the heap and reports to the subclass only if the top differs
 * afterwards. The heap helpers move a hole rather than swapping entries, and write back the new
 * position of each entry they move. The move and cancel passes work on the top alone and rely on
 * the queues they call to republish through that same entry point.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/sequence_manager_hooks.h"
#include "base/task/sequence_manager/task_queue_hooks.h"

namespace base::sequence_manager {

namespace {

// Keeps the fraction, so 1500 microseconds give 1.5, and maps the two extreme spans to infinities
// instead of huge finite numbers.
double InMillisecondsWithInfinities(TimeSpan span) {
  if (span.is_max()) return std::numeric_limits<double>::infinity();
  if (span.is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(span.InMicroseconds()) / 1000.0;
}

}  // namespace

WakeUpQueue::WakeUpQueue(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

// The queues must still be alive here. Clearing their positions keeps them from carrying an index
// into a heap that is gone.
WakeUpQueue::~WakeUpQueue() {
  for (ScheduledWakeUp& entry : wake_up_heap_) {
    entry.queue->set_wake_up_queue_position(HeapHandle::Invalid());
  }
}

size_t WakeUpQueue::CheckedIndex(HeapHandle position) const {
  CHECK(position.IsValid() && static_cast<uint64_t>(position.index()) < wake_up_heap_.size())
      << "wake-up queue position " << position.index() << " of " << wake_up_heap_.size();
  return static_cast<size_t>(position.index());
}

void WakeUpQueue::Place(size_t index, ScheduledWakeUp&& entry) {
  wake_up_heap_[index] = std::move(entry);
  wake_up_heap_[index].queue->set_wake_up_queue_position(
      HeapHandle(static_cast<int64_t>(index)));
}

// The slot at index is treated as free: larger parents drop into it until the entry fits. From
// index 5 the parents tried are 2, then 0. An equal parent stays where it is, because the
// comparison is strict.
void WakeUpQueue::SiftUp(size_t index, ScheduledWakeUp&& entry) {
  const TickTime latest = entry.wake_up.latest_time();
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!(latest < wake_up_heap_[parent].wake_up.latest_time())) break;
    Place(index, std::move(wake_up_heap_[parent]));
    index = parent;
  }
  Place(index, std::move(entry));
}

size_t WakeUpQueue::SmallerChild(size_t parent, size_t size) const {
  const size_t left = 2 * parent + 1;
  const size_t right = left + 1;
  if (right < size &&
      wake_up_heap_[right].wake_up.latest_time() < wake_up_heap_[left].wake_up.latest_time()) {
    return right;
  }
  return left;
}

void WakeUpQueue::SiftDown(size_t index, ScheduledWakeUp&& entry) {
  const TickTime latest = entry.wake_up.latest_time();
  const size_t size = wake_up_heap_.size();
  while (2 * index + 1 < size) {
    const size_t child = SmallerChild(index, size);
    if (!(wake_up_heap_[child].wake_up.latest_time() < latest)) break;
    Place(index, std::move(wake_up_heap_[child]));
    index = child;
  }
  Place(index, std::move(entry));
}

void WakeUpQueue::Insert(ScheduledWakeUp entry) {
  wake_up_heap_.push_back(std::move(entry));
  const size_t index = wake_up_heap_.size() - 1;
  // The new entry is taken back out so that the last slot becomes the hole that SiftUp fills.
  ScheduledWakeUp moving = std::move(wake_up_heap_[index]);
  SiftUp(index, std::move(moving));
}

void WakeUpQueue::Replace(size_t index, ScheduledWakeUp entry) {
  ScheduledWakeUp& old = wake_up_heap_[index];
  // Must come before the sift: when the same queue is publishing again, Place then writes its new
  // valid position over this one.
  old.queue->set_wake_up_queue_position(HeapHandle::Invalid());
  if (old.wake_up.latest_time() < entry.wake_up.latest_time()) {
    SiftDown(index, std::move(entry));
  } else {
    SiftUp(index, std::move(entry));
  }
}

// The hole first sinks to a leaf, pulling up the smaller child at each level; then the former last
// entry is put there and sifted up, possibly above index. With five entries and index 0, last is
// 4, so the hole may go 0, 1, 3. Passing last as the size keeps the moved-from slot out of the
// comparisons.
void WakeUpQueue::Erase(size_t index) {
  wake_up_heap_[index].queue->set_wake_up_queue_position(HeapHandle::Invalid());
  const size_t last = wake_up_heap_.size() - 1;
  if (index != last) {
    ScheduledWakeUp taken = std::move(wake_up_heap_[last]);
    taken.queue->set_wake_up_queue_position(HeapHandle::Invalid());
    size_t hole = index;
    while (2 * hole + 1 < last) {
      const size_t child = SmallerChild(hole, last);
      Place(hole, std::move(wake_up_heap_[child]));
      hole = child;
    }
    SiftUp(hole, std::move(taken));
  }
  wake_up_heap_.pop_back();
}

void WakeUpQueue::SetNextWakeUpForQueue(TaskQueueHooks* queue, LazyNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  if (const RefPtr<AssociatedThreadId>& thread = queue->associated_thread()) {
    thread->CheckSynchronousRunThread();
  }
  // Both the old top and this queue's old resolution have to be read before the heap changes,
  // since Replace and Erase overwrite them.
  const std::optional<WakeUp> previous = GetNextDelayedWakeUp();
  const HeapHandle position = queue->wake_up_queue_position();
  std::optional<WakeUpResolution> previous_queue_resolution;
  if (position.IsValid()) {
    previous_queue_resolution = wake_up_heap_[CheckedIndex(position)].wake_up.resolution;
  }

  if (wake_up) {
    if (position.IsValid()) {
      Replace(CheckedIndex(position), ScheduledWakeUp{*wake_up, queue});
    } else {
      Insert(ScheduledWakeUp{*wake_up, queue});
    }
  } else if (position.IsValid()) {
    Erase(CheckedIndex(position));
  }

  const std::optional<WakeUp> next = GetNextDelayedWakeUp();
  // An unset resolution never equals kHigh, so a queue without an entry subtracts nothing.
  // Replacing a high-resolution wake-up with another subtracts one and adds one. The count is
  // settled before the report below, so a callee that reads it sees the new state.
  if (previous_queue_resolution == WakeUpResolution::kHigh) --pending_high_res_wake_up_count_;
  if (wake_up && wake_up->resolution == WakeUpResolution::kHigh) {
    ++pending_high_res_wake_up_count_;
  }
  if (next != previous) OnNextWakeUpChanged(lazy_now, next);
}

std::optional<WakeUp> WakeUpQueue::GetNextDelayedWakeUp() const {
  if (wake_up_heap_.empty()) return std::nullopt;
  WakeUp wake_up = wake_up_heap_[0].wake_up;
  wake_up.resolution = WakeUpResolution::kLow;
  return wake_up;
}

// The loop stops at the first top whose earliest time is still ahead; entries below it are not
// examined, even though the heap is ordered by latest time.
void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now,
                                                    EnqueueOrder enqueue_order) {
  // Each woken queue republishes its wake-up, which replaces or removes its
  // entry at the top, so the loop advances.
  bool woken = false;
  while (!wake_up_heap_.empty() && wake_up_heap_[0].wake_up.earliest_time() <= lazy_now->Now()) {
    TaskQueueHooks* queue = wake_up_heap_[0].queue;
    queue->OnWakeUp(lazy_now, enqueue_order);
    woken = true;
  }
  if (!woken || wake_up_heap_.empty()) return;

  // Updating the top queue may move its entry down and bring up another queue, which then gets its
  // turn. The loop ends once the queue just updated is still at the top, or the heap is empty.
  TaskQueueHooks* updated = wake_up_heap_[0].queue;
  updated->UpdateWakeUp(lazy_now);
  while (!wake_up_heap_.empty() && wake_up_heap_[0].queue.get() != updated) {
    updated = wake_up_heap_[0].queue;
    updated->UpdateWakeUp(lazy_now);
  }
}

// The top is read again after each true result, so a queue answering true has to make progress, or
// this would not end.
void WakeUpQueue::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  while (!wake_up_heap_.empty()) {
    TaskQueueHooks* queue = wake_up_heap_[0].queue;
    if (!queue->RemoveAllCanceledDelayedTasksFromFront(lazy_now)) return;
  }
}

ValueDict WakeUpQueue::AsValue(TickTime now) const {
  CHECK(wake_up_heap_.size() <= static_cast<size_t>(INT32_MAX))
      << wake_up_heap_.size() << " wake-ups do not fit a snapshot count";
  ValueDict dict;
  dict.SetCString("name", GetName());
  dict.SetInt("registered_delay_count", static_cast<int32_t>(wake_up_heap_.size()));
  if (!wake_up_heap_.empty()) {
    // Measured from the wake-up's time without leeway, so an entry overdue by 5 ms shows -5.
    dict.SetDouble("next_delay_ms",
                   InMillisecondsWithInfinities(wake_up_heap_[0].wake_up.time - now));
  }
  return dict;
}

DefaultWakeUpQueue::DefaultWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread,
                                       SequenceManagerHooks* sequence_manager)
    : WakeUpQueue(std::move(associated_thread)), sequence_manager_(sequence_manager) {}

// The base destructor runs after this and clears positions without reporting, so the manager is no
// longer needed.
DefaultWakeUpQueue::~DefaultWakeUpQueue() { sequence_manager_ = nullptr; }

void DefaultWakeUpQueue::UnregisterQueue(TaskQueueHooks* queue) {
  // The caller brings no time, so one is made from the manager's clock in case removing the entry
  // changes the top.
  LazyNow lazy_now(sequence_manager_->GetTickClock());
  SetNextWakeUpForQueue(queue, &lazy_now, std::nullopt);
}

const char* DefaultWakeUpQueue::GetName() const { return "DefaultWakeUpQueue"; }

void DefaultWakeUpQueue::OnNextWakeUpChanged(LazyNow* lazy_now, std::optional<WakeUp> wake_up) {
  sequence_manager_->SetNextWakeUp(lazy_now, wake_up);
}

NonWakingWakeUpQueue::NonWakingWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread)
    : WakeUpQueue(std::move(associated_thread)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::UnregisterQueue(TaskQueueHooks* queue) {
  // Null is enough, because SetNextWakeUpForQueue only passes the pointer on and the override
  // below ignores it.
  SetNextWakeUpForQueue(queue, nullptr, std::nullopt);
}

const char* NonWakingWakeUpQueue::GetName() const { return "NonWakingWakeUpQueue"; }

void NonWakingWakeUpQueue::OnNextWakeUpChanged(LazyNow*, std::optional<WakeUp>) {}

}  // namespace base::sequence_manager
