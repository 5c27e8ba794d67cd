/*
 * Keeps a per-priority tally of non-empty work queue sets and picks the next work queue from it.
 * Adding, removing or moving queues only touches the two sets; the tally and mask change when a
 * set reports a priority as empty or non-empty. Selection starts at the mask's lowest set bit,
 * then compares the two sets there. A single starvation count, shared by all priorities, carries
 * over from one default selection to the next.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue_hooks.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager {

namespace {

size_t CheckedPriorityCount(size_t priority_count) {
  CHECK(priority_count <= TaskQueueSelector::kMaxPriorityCount)
      << priority_count << " priorities do not fit the active-priority mask";
  return priority_count;
}

// The mask must not be zero, as the builtin's result is then undefined; callers return early in
// that case. A mask of 0b10100 gives 2.
size_t LowestSetBit(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)); }

}  // namespace

// Members are initialised in declaration order, so the count is checked before either set is built
// with it. The limit of 64 keeps every later shift of a 64-bit one in range.
TaskQueueSelector::TaskQueueSelector(RefPtr<AssociatedThreadId> associated_thread,
                                     size_t priority_count)
    : associated_thread_(std::move(associated_thread)),
      non_empty_set_counts_(CheckedPriorityCount(priority_count), 0),
      delayed_work_queue_sets_("delayed", this, priority_count),
      immediate_work_queue_sets_("immediate", this, priority_count) {}

TaskQueueSelector::~TaskQueueSelector() = default;

void TaskQueueSelector::AddQueue(TaskQueueHooks* queue, TaskQueuePriority priority) {
  delayed_work_queue_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_work_queue_sets_.AddQueue(queue->immediate_work_queue(), priority);
}

void TaskQueueSelector::RemoveQueue(TaskQueueHooks* queue) {
  if (!queue->IsQueueEnabled()) return;
  delayed_work_queue_sets_.RemoveQueue(queue->delayed_work_queue());
  immediate_work_queue_sets_.RemoveQueue(queue->immediate_work_queue());
}

void TaskQueueSelector::SetQueuePriority(TaskQueueHooks* queue, TaskQueuePriority priority) {
  CHECK(priority < non_empty_set_counts_.size())
      << "priority " << static_cast<int>(priority) << " of " << non_empty_set_counts_.size();
  if (queue->IsQueueEnabled()) {
    delayed_work_queue_sets_.ChangeSetIndex(queue->delayed_work_queue(), priority);
    immediate_work_queue_sets_.ChangeSetIndex(queue->immediate_work_queue(), priority);
    return;
  }
  queue->delayed_work_queue()->AssignSetIndex(priority);
  queue->immediate_work_queue()->AssignSetIndex(priority);
}

// Returns a reference so that callers change the stored count itself. The count runs from 0 to 2,
// one for each set with work at this index.
int32_t& TaskQueueSelector::SetCount(size_t set_index) {
  CHECK(set_index < non_empty_set_counts_.size())
      << "priority " << set_index << " of " << non_empty_set_counts_.size();
  return non_empty_set_counts_[set_index];
}

void TaskQueueSelector::WorkQueueSetBecameEmpty(size_t set_index) {
  int32_t& count = SetCount(set_index);
  // Without this the count could fall to -1, and the next non-empty report would raise it to 0
  // instead of 1, leaving the bit clear while work waits.
  CHECK(count > 0) << "priority " << set_index << " became empty twice";
  if (--count == 0) active_priorities_ &= ~(uint64_t{1} << set_index);
}

void TaskQueueSelector::WorkQueueSetBecameNonEmpty(size_t set_index) {
  int32_t& count = SetCount(set_index);
  CHECK(count < 2) << "priority " << set_index << " became non-empty three times";
  // The second set to gain work at this priority takes the count from 1 to 2; the bit is already
  // set, so nothing else changes.
  if (++count != 1) return;
  // Read before the bit is set, or it would always be true. The observer is called last, so it
  // finds the mask already updated if it calls back in.
  const bool had_work = active_priorities_ != 0;
  active_priorities_ |= uint64_t{1} << set_index;
  if (!had_work && observer_) observer_->OnWorkAvailable();
}

std::optional<size_t> TaskQueueSelector::FirstPriorityWithImmediateWork(size_t from) const {
  for (size_t i = from; i < non_empty_set_counts_.size(); ++i) {
    // A set bit may stand for delayed work alone, so the immediate set is asked too. With mask
    // 0b101 and only delayed work at 0, a search for immediate work passes over 0 and tests 2.
    if ((active_priorities_ & (uint64_t{1} << i)) && !immediate_work_queue_sets_.IsSetEmpty(i)) {
      return i;
    }
  }
  return std::nullopt;
}

WorkQueue* TaskQueueSelector::SelectWorkQueueToService(SelectTaskOption option) {
  if (active_priorities_ == 0) return nullptr;
  const size_t priority = LowestSetBit(active_priorities_);

  // This path leaves the starvation count as it was, and may settle on a less important priority
  // than the lowest set bit.
  if (option == SelectTaskOption::kSkipDelayedTask) {
    const std::optional<size_t> immediate = FirstPriorityWithImmediateWork(priority);
    if (!immediate) return nullptr;
    const auto oldest = immediate_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(*immediate);
    return oldest ? oldest->queue : nullptr;
  }

  WorkQueue* queue = ChooseWithPriority(priority);
  // Counts only delayed picks that passed over immediate work at the same priority. An immediate
  // pick, or a delayed one with no immediate work beside it, starts the count again from 0.
  if (queue && queue->queue_type() == WorkQueue::QueueType::kDelayed &&
      !immediate_work_queue_sets_.IsSetEmpty(priority)) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return queue;
}

WorkQueue* TaskQueueSelector::ChooseWithPriority(size_t priority) const {
  // Counts 0, 1 and 2 still compare task orders; at 3 the immediate set goes first whatever the
  // orders are. Delayed work remains the fallback there.
  if (immediate_starvation_count_ < kMaxDelayedStarvationTasks) {
    return ChooseImmediateOrDelayed(priority);
  }
  if (auto immediate = immediate_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(priority)) {
    return immediate->queue;
  }
  if (auto delayed = delayed_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(priority)) {
    return delayed->queue;
  }
  return nullptr;
}

WorkQueue* TaskQueueSelector::ChooseImmediateOrDelayed(size_t priority) const {
  const auto immediate = immediate_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(priority);
  const auto delayed = delayed_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(priority);
  if (immediate && delayed) {
    // Equal orders go to the delayed queue: 7 against 7 picks delayed, 6 against 7 picks
    // immediate.
    return immediate->order < delayed->order ? immediate->queue : delayed->queue;
  }
  if (immediate) return immediate->queue;
  if (delayed) return delayed->queue;
  return nullptr;
}

// Leaves the starvation count alone, so asking does not affect the next selection.
std::optional<TaskQueuePriority> TaskQueueSelector::GetHighestPendingPriority(
    SelectTaskOption option) const {
  if (active_priorities_ == 0) return std::nullopt;
  const size_t priority = LowestSetBit(active_priorities_);
  if (option == SelectTaskOption::kDefault) return static_cast<TaskQueuePriority>(priority);
  const std::optional<size_t> immediate = FirstPriorityWithImmediateWork(priority);
  if (!immediate) return std::nullopt;
  return static_cast<TaskQueuePriority>(*immediate);
}

void TaskQueueSelector::SetTaskQueueSelectorObserver(Observer* observer) { observer_ = observer; }

ValueDict TaskQueueSelector::AsValue() const {
  ValueDict dict;
  dict.SetInt("immediate_starvation_count", immediate_starvation_count_);
  return dict;
}

}  // namespace base::sequence_manager
