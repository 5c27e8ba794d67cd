/*
 * Implements the idle test and the handover between an owner thread and a thread that runs one
 * task synchronously. State changes are atomic operations on one word, and the lock and condition
 * variable serve just the wait. The owner first clears a bit, which stops new grants, and then
 * waits if the old value showed an active one. Ending the grant clears its bit and wakes the
 * owner.
 */
#include "base/task/sequence_manager/work_tracker.h"

#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/task/scoped_defer_task_posting.h"
#include "base/threading/scoped_allow_base_sync_primitives.h"

namespace base::sequence_manager {

// Clears the source, so that just one of the two objects ends the grant.
SyncWorkAuthorization::SyncWorkAuthorization(SyncWorkAuthorization&& other) noexcept
    : tracker_(std::move(other.tracker_)) {
  other.tracker_ = nullptr;
}

SyncWorkAuthorization& SyncWorkAuthorization::operator=(SyncWorkAuthorization&& other) noexcept {
  // Without this check, assigning an object to itself would end the grant it holds.
  if (this == &other) return *this;
  End();
  tracker_ = std::move(other.tracker_);
  other.tracker_ = nullptr;
  return *this;
}

SyncWorkAuthorization::~SyncWorkAuthorization() { End(); }

// Forgets the tracker before calling it, so a second End does nothing.
void SyncWorkAuthorization::End() {
  WorkTracker* tracker = tracker_.get();
  tracker_ = nullptr;
  if (tracker) tracker->EndSyncWork();
}

WorkTracker::WorkTracker() = default;
WorkTracker::~WorkTracker() = default;

void WorkTracker::SetRunTaskSynchronouslyAllowed(bool allowed) {
  if (allowed) {
    state_.fetch_or(kSyncWorkSupported, std::memory_order_seq_cst);
    return;
  }
  // Clearing and reading in one step leaves no gap for a new grant: 14 becomes 6, and the old
  // value shows that a wait is needed.
  const uint32_t previous = state_.fetch_and(~kSyncWorkSupported, std::memory_order_seq_cst);
  if (previous & kActiveSyncWork) WaitNoSyncWork();
}

void WorkTracker::WillRequestReloadImmediateWorkQueue() {
  state_.fetch_or(kImmediateWorkQueueNeedsReload, std::memory_order_seq_cst);
}

void WorkTracker::WillReloadImmediateWorkQueues() {
  state_.fetch_and(~(kImmediateWorkQueueNeedsReload | kWorkQueuesEmptyAndNoWorkRunning),
                   std::memory_order_seq_cst);
}

void WorkTracker::OnBeginWork() {
  // From 14 the state becomes 12, which no longer allows a grant.
  const uint32_t previous =
      state_.fetch_and(~kWorkQueuesEmptyAndNoWorkRunning, std::memory_order_seq_cst);
  if (previous & kActiveSyncWork) WaitNoSyncWork();
}

void WorkTracker::OnIdle() {
  state_.fetch_or(kWorkQueuesEmptyAndNoWorkRunning, std::memory_order_seq_cst);
}

SyncWorkAuthorization WorkTracker::TryAcquireSyncWorkAuthorization() {
  uint32_t expected = kIdleWithSyncWorkSupported;
  // The plain load turns away most busy states without an atomic write; the exchange then settles
  // races between posting threads.
  if (state_.load(std::memory_order_seq_cst) == expected &&
      state_.compare_exchange_strong(expected, kIdleWithSyncWorkSupported | kActiveSyncWork,
                                     std::memory_order_seq_cst)) {
    return SyncWorkAuthorization(this);
  }
  return SyncWorkAuthorization(nullptr);
}

void WorkTracker::AssertHasWork() {
  CHECK((state_.load(std::memory_order_seq_cst) & kWorkQueuesEmptyAndNoWorkRunning) == 0)
      << "work was selected while the sequence was marked idle";
}

void WorkTracker::WaitNoSyncWork() {
  ScopedDeferTaskPosting defer_task_posting;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FIXED_LOCATION(
      "WaitNoSyncWork", "..\\..\\base\\task\\sequence_manager\\work_tracker.cc", 73));
  AutoLock hold(active_sync_work_lock_);
  // Checked again after each wake-up, since a condition variable may wake without a signal.
  while (state_.load(std::memory_order_seq_cst) & kActiveSyncWork) {
    active_sync_work_cv_.Wait();
  }
}

void WorkTracker::EndSyncWork() {
  {
    // Clearing the bit under the lock keeps it from falling between the waiter's check and its
    // wait, where the signal would be lost.
    AutoLock hold(active_sync_work_lock_);
    state_.fetch_and(~kActiveSyncWork, std::memory_order_seq_cst);
  }
  active_sync_work_cv_.Signal();
}

}  // namespace base::sequence_manager
