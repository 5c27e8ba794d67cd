// WorkDeduplicator: decides whether a request for work must actually reach
// the message pump, so that cross-thread posts to a busy or already woken
// thread cost one atomic operation and no system call.
//
//   if (dedup.OnWorkRequested() == ShouldScheduleWork::kScheduleImmediate)
//     pump->ScheduleWork();
//   ... on the bound thread, around each DoWork:
//   dedup.OnWorkStarted();
//   ... run tasks ...
//   dedup.WillCheckForMoreWork();
//   if (dedup.DidCheckForMoreWork(next_is_immediate) == kScheduleImmediate)
//     ... call DoWork again at once ...
//
// The state is a set of bits: 1 in DoWork, 2 work requested (pending),
// 4 bound. It starts at 0; the states met are 0 unbound, 2 requested before
// binding, 4 bound and idle (the only state in which a request reaches the
// pump), 5 in DoWork, 6 bound with work pending and 7 in DoWork with work
// pending.
//
//   operation                 change              answer kScheduleImmediate when
//   BindToCurrentThread       add 4               2 was set before
//   OnWorkRequested           add 2               the state was exactly 4
//   OnDelayedWorkRequested    none                the state is exactly 4
//   OnWorkStarted             set to 5            (no answer)
//   WillCheckForMoreWork      set to 5            (no answer)
//   DidCheckForMoreWork(imm)  imm: set to 6       imm: always
//                             else: remove 1      else: 2 was set
//
// Threading: OnWorkRequested and OnDelayedWorkRequested may be called from
// any thread; the others run on the bound thread. Every update is one
// atomic exchange or compare-and-swap loop.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_DEDUPLICATOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_DEDUPLICATOR_H_

#include <atomic>
#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base::sequence_manager {

enum class ShouldScheduleWork : int32_t {
  // The caller must call the pump's ScheduleWork.
  kScheduleImmediate = 0,
  kNotNeeded = 1,
};

class WorkDeduplicator {
 public:
  static constexpr int32_t kInDoWorkFlag = 1;
  static constexpr int32_t kPendingDoWorkFlag = 2;
  static constexpr int32_t kBoundFlag = 4;

  explicit WorkDeduplicator(RefPtr<AssociatedThreadId> associated_thread);
  WorkDeduplicator(const WorkDeduplicator&) = delete;
  WorkDeduplicator& operator=(const WorkDeduplicator&) = delete;
  ~WorkDeduplicator();

  // The thread that will do the work is known now. Bound thread.
  ShouldScheduleWork BindToCurrentThread();

  // Any thread: work was posted.
  ShouldScheduleWork OnWorkRequested();

  // Any thread: the next delayed wake-up changed; the pump needs telling
  // only when it is bound, idle and not about to look for work anyway.
  ShouldScheduleWork OnDelayedWorkRequested() const;

  // Bound thread: DoWork starts; pending requests are taken by it.
  void OnWorkStarted();

  // Bound thread: DoWork is about to ask for the next wake-up.
  void WillCheckForMoreWork();

  // Bound thread: DoWork asked; `next_task_is_immediate` when work is due
  // now. kScheduleImmediate means DoWork must run again at once.
  ShouldScheduleWork DidCheckForMoreWork(bool next_task_is_immediate);

  // The current bits, for tests and checks.
  int32_t state() const { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> state_{0};
  RefPtr<AssociatedThreadId> associated_thread_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_DEDUPLICATOR_H_
