// SequenceManagerHooks: what a default wake-up queue needs of its sequence
// manager: the manager's clock, and the place to report that the earliest
// wake-up of all its task queues changed (the manager arms the thread
// controller's timer from it).
//
// SequenceManagerImpl implements it; the wake-up queue holds the manager
// through this interface so that it can be exercised on its own. Bound
// thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_HOOKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_HOOKS_H_

#include <optional>

#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_source.h"

namespace base::sequence_manager {

class SequenceManagerHooks {
 public:
  virtual ~SequenceManagerHooks() = default;

  // The clock in use.
  virtual const TickSource* GetTickClock() const = 0;
  // The earliest wake-up is now `wake_up` (none: no delayed work).
  virtual void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_HOOKS_H_
