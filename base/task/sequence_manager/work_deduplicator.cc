#include "base/task/sequence_manager/work_deduplicator.h"

#include <utility>

namespace base::sequence_manager {

namespace {

constexpr int32_t kInDoWorkState = WorkDeduplicator::kInDoWorkFlag | WorkDeduplicator::kBoundFlag;
constexpr int32_t kPendingState =
    WorkDeduplicator::kPendingDoWorkFlag | WorkDeduplicator::kBoundFlag;

}  // namespace

WorkDeduplicator::WorkDeduplicator(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

WorkDeduplicator::~WorkDeduplicator() = default;

ShouldScheduleWork WorkDeduplicator::BindToCurrentThread() {
  const int32_t previous = state_.fetch_or(kBoundFlag, std::memory_order_acq_rel);
  return (previous & kPendingDoWorkFlag) != 0 ? ShouldScheduleWork::kScheduleImmediate
                                              : ShouldScheduleWork::kNotNeeded;
}

ShouldScheduleWork WorkDeduplicator::OnWorkRequested() {
  // Only a bound, idle thread with nothing pending needs waking: otherwise
  // it is in DoWork (and will look again), already woken, or not bound yet
  // (binding delivers the request).
  const int32_t previous = state_.fetch_or(kPendingDoWorkFlag, std::memory_order_acq_rel);
  return previous == kBoundFlag ? ShouldScheduleWork::kScheduleImmediate
                                : ShouldScheduleWork::kNotNeeded;
}

ShouldScheduleWork WorkDeduplicator::OnDelayedWorkRequested() const {
  return state_.load(std::memory_order_acquire) == kBoundFlag
             ? ShouldScheduleWork::kScheduleImmediate
             : ShouldScheduleWork::kNotNeeded;
}

void WorkDeduplicator::OnWorkStarted() {
  state_.store(kInDoWorkState, std::memory_order_release);
}

void WorkDeduplicator::WillCheckForMoreWork() {
  // A request that arrives from here on sets the pending bit, which
  // DidCheckForMoreWork sees.
  state_.exchange(kInDoWorkState, std::memory_order_acq_rel);
}

ShouldScheduleWork WorkDeduplicator::DidCheckForMoreWork(bool next_task_is_immediate) {
  if (next_task_is_immediate) {
    state_.store(kPendingState, std::memory_order_release);
    return ShouldScheduleWork::kScheduleImmediate;
  }
  const int32_t previous = state_.fetch_and(~kInDoWorkFlag, std::memory_order_acq_rel);
  return (previous & kPendingDoWorkFlag) != 0 ? ShouldScheduleWork::kScheduleImmediate
                                              : ShouldScheduleWork::kNotNeeded;
}

}  // namespace base::sequence_manager
