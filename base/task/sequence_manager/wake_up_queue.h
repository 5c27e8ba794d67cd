// WakeUpQueue: the wake-ups that the task queues of a sequence manager want
// for their delayed tasks, one entry per task queue, in a min-heap whose top
// is the next wake-up of the whole thread.
//
//   DefaultWakeUpQueue wake_ups(associated_thread, sequence_manager);
//   wake_ups.SetNextWakeUpForQueue(queue, &lazy_now, WakeUp{run_time, ...});
//   ...
//   wake_ups.MoveReadyDelayedTasksToWorkQueues(&lazy_now, enqueue_order);
//
// A task queue publishes, changes and withdraws its wake-up through
// SetNextWakeUpForQueue. Entries are ordered by their latest time (the time
// plus the leeway for kFlexibleNoSooner, else the time); equal latest times
// are not ordered further. Every placement writes the entry's position into
// its task queue (TaskQueueHooks::set_wake_up_queue_position), and an entry
// that leaves the heap leaves the queue's position invalid.
//
// When the top entry changes in time, leeway or delay policy,
// OnNextWakeUpChanged is called: the DefaultWakeUpQueue tells its sequence
// manager, which arms the thread's timer; the NonWakingWakeUpQueue does
// nothing, so its queues' delayed tasks move only when the thread wakes for
// another reason. Resolution does not take part in the comparison: the next
// wake-up is reported with low resolution, and the number of high-resolution
// entries is counted on the side.
//
// Bound thread only; no locks. A heap position outside the heap stops the
// process.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_time.h"
#include "base/values.h"

namespace base::sequence_manager {

class AssociatedThreadId;
class SequenceManagerHooks;
class TaskQueueHooks;

struct ScheduledWakeUp {
  WakeUp wake_up;
  GuardedPtr<TaskQueueHooks> queue;
};

class WakeUpQueue {
 public:
  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  // Leaves the position of every task queue still in the heap invalid.
  virtual ~WakeUpQueue();

  // Withdraws `queue`'s wake-up for good.
  virtual void UnregisterQueue(TaskQueueHooks* queue) = 0;

 protected:
  virtual void OnNextWakeUpChanged(LazyNow* lazy_now, std::optional<WakeUp> wake_up) = 0;

 public:
  virtual const char* GetName() const = 0;

  // Publishes (`wake_up` set) or withdraws (none) `queue`'s wake-up.
  // `lazy_now` may be null for a queue that never reports changes.
  void SetNextWakeUpForQueue(TaskQueueHooks* queue, LazyNow* lazy_now,
                             std::optional<WakeUp> wake_up);

  // The top entry's wake-up with low resolution; none when empty.
  std::optional<WakeUp> GetNextDelayedWakeUp() const;

  // Wakes every queue whose entry's earliest time has come, so that it
  // moves its due delayed tasks into its delayed work queue with
  // `enqueue_order`; then lets the queues now at the top recompute their
  // wake-ups.
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now, EnqueueOrder enqueue_order);

  // Lets the top queue drop its cancelled front delayed tasks until the top
  // queue has a live task at its front.
  void RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now);

  bool has_pending_high_resolution_tasks() const { return pending_high_res_wake_up_count_ != 0; }

  // {"name", "registered_delay_count", and "next_delay_ms" when not empty}.
  ValueDict AsValue(TickTime now) const;

  size_t size_for_testing() const { return wake_up_heap_.size(); }
  const ScheduledWakeUp& at_for_testing(size_t index) const { return wake_up_heap_[index]; }
  int32_t pending_high_res_wake_up_count_for_testing() const {
    return pending_high_res_wake_up_count_;
  }

 protected:
  explicit WakeUpQueue(RefPtr<AssociatedThreadId> associated_thread);

 private:
  size_t CheckedIndex(HeapHandle position) const;
  void Place(size_t index, ScheduledWakeUp&& entry);
  // Moves `entry` up from the hole at `index` and stores it.
  void SiftUp(size_t index, ScheduledWakeUp&& entry);
  // Moves `entry` down from the hole at `index` and stores it.
  void SiftDown(size_t index, ScheduledWakeUp&& entry);
  // The child of `parent` with the smaller latest time (the left one unless
  // the right one is strictly smaller), within the first `size` entries.
  size_t SmallerChild(size_t parent, size_t size) const;
  void Insert(ScheduledWakeUp entry);
  void Replace(size_t index, ScheduledWakeUp entry);
  void Erase(size_t index);

  std::vector<ScheduledWakeUp> wake_up_heap_;
  int32_t pending_high_res_wake_up_count_ = 0;
  RefPtr<AssociatedThreadId> associated_thread_;
};

// Wakes the thread: reports changes of the next wake-up to the sequence
// manager.
class DefaultWakeUpQueue final : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread,
                     SequenceManagerHooks* sequence_manager);
  ~DefaultWakeUpQueue() override;

  // Withdraws the queue's wake-up, reporting a change on the manager's
  // clock.
  void UnregisterQueue(TaskQueueHooks* queue) override;
  // "DefaultWakeUpQueue".
  const char* GetName() const override;

 private:
  void OnNextWakeUpChanged(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override;

  GuardedPtr<SequenceManagerHooks> sequence_manager_;
};

// Never wakes the thread: its queues are woken in passing.
class NonWakingWakeUpQueue final : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread);
  ~NonWakingWakeUpQueue() override;

  void UnregisterQueue(TaskQueueHooks* queue) override;
  // "NonWakingWakeUpQueue".
  const char* GetName() const override;

 private:
  void OnNextWakeUpChanged(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
