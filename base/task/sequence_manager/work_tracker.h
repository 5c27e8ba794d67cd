// WorkTracker: one atomic word that says whether a sequence has queued or
// running work, so that a task queue may run a posted task synchronously on
// the posting thread exactly when the sequence is provably idle, and so that
// the sequence waits for such a task to end before it does work of its own.
//
// State bits (initially 2):
//   1  an immediate work queue needs a reload (a post reached an empty
//      incoming queue and was not taken yet);
//   2  the work queues are empty and no work runs (set when the thread goes
//      idle);
//   4  a synchronous work authorization is active;
//   8  synchronous work is supported (while the controller's loop runs).
//
// An authorization is granted only in state 10 (supported and idle, no
// reload pending, no other synchronous work), by a compare-and-swap to 14.
// A post into an empty incoming queue (sets 1), the reload step (clears 1
// and 2), the start of any work item (clears 2) and disallowing (clears 8)
// each leave that state. Before the owner thread begins work, or when it
// disallows synchronous work, it waits for an active authorization to end,
// so a synchronous task and the sequence's own tasks never overlap.
//
//   if (SyncWorkAuthorization authorization =
//           tracker.TryAcquireSyncWorkAuthorization()) {
//     ... run the task here ...
//   }  // ending the authorization wakes the waiting owner
//
// The operations marked "any thread" are single atomic instructions; the
// others belong to the owning thread. The lock only hands the end of an
// authorization over to the waiting owner.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_

#include <atomic>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager {

class WorkTracker;

// A granted authorization (the tracker) or a refusal (null). Move-only.
class SyncWorkAuthorization {
 public:
  SyncWorkAuthorization(SyncWorkAuthorization&& other) noexcept;
  SyncWorkAuthorization& operator=(SyncWorkAuthorization&& other) noexcept;
  SyncWorkAuthorization(const SyncWorkAuthorization&) = delete;
  SyncWorkAuthorization& operator=(const SyncWorkAuthorization&) = delete;
  // Ends a granted authorization.
  ~SyncWorkAuthorization();

  bool IsValid() const { return tracker_ != nullptr; }
  explicit operator bool() const { return IsValid(); }

 private:
  friend class WorkTracker;

  explicit SyncWorkAuthorization(WorkTracker* tracker) : tracker_(tracker) {}

  void End();

  GuardedPtr<WorkTracker> tracker_;
};

class WorkTracker {
 public:
  static constexpr uint32_t kImmediateWorkQueueNeedsReload = 1;
  static constexpr uint32_t kWorkQueuesEmptyAndNoWorkRunning = 2;
  static constexpr uint32_t kActiveSyncWork = 4;
  static constexpr uint32_t kSyncWorkSupported = 8;

  WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;
  ~WorkTracker();

  // True sets 8; false clears it and then waits for an active
  // authorization to end.
  void SetRunTaskSynchronouslyAllowed(bool allowed);

  // Any thread: sets 1.
  void WillRequestReloadImmediateWorkQueue();

  // Clears 1 and 2 together.
  void WillReloadImmediateWorkQueues();

  // Clears 2, then waits for an active authorization to end.
  void OnBeginWork();

  // Sets 2.
  void OnIdle();

  // Any thread: an authorization in state 10, a refusal otherwise.
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization();

  // Stops the process when 2 is set (work selected or finished while the
  // tracker believes the thread idle).
  void AssertHasWork();

  uint32_t state_for_testing() const { return state_.load(std::memory_order_seq_cst); }

 private:
  friend class SyncWorkAuthorization;

  static constexpr uint32_t kIdleWithSyncWorkSupported =
      kSyncWorkSupported | kWorkQueuesEmptyAndNoWorkRunning;

  // Waits, holding the lock, while 4 is set.
  void WaitNoSyncWork();
  // The end of a granted authorization.
  void EndSyncWork();

  std::atomic<uint32_t> state_{kWorkQueuesEmptyAndNoWorkRunning};
  Lock active_sync_work_lock_;
  ConditionVariable active_sync_work_cv_{&active_sync_work_lock_};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
