// TimeDomain: a clock that a sequence manager can be switched to, which
// also decides, when the thread is idle, whether to jump ahead to the next
// delayed wake-up instead of sleeping until it.
//
//   manager->SetTimeDomain(&domain);   // the manager and its controller read it
//   ...
//   manager->ResetTimeDomain();        // back to the settings' clock
//
// While a time domain is set, an overdue wake-up still runs at once, but a
// future one is not handed to the pump: the manager asks the domain at its
// idle step (MaybeFastForwardToWakeUp), and delayed tasks get no pump leeway.
// No time domain is installed by this library; the interface is for
// callers that drive time themselves. Bound thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_

#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_source.h"
#include "base/values.h"

namespace base::sequence_manager {

class SequenceManagerImpl;

class TimeDomain : public TickSource {
 public:
  TimeDomain(const TimeDomain&) = delete;
  TimeDomain& operator=(const TimeDomain&) = delete;
  ~TimeDomain() override = default;

  // The thread is idle and `next_wake_up` (none: no delayed work) is the
  // next delayed wake-up; `quit_when_idle_requested` when the run loop
  // quits at this idle step. True when the domain made work ready now (the
  // manager then looks for it again instead of sleeping).
  virtual bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                        bool quit_when_idle_requested) = 0;

  // {"name": GetName()}.
  virtual ValueDict AsValue() const;
  virtual const char* GetName() const = 0;

  // Recorded by the manager when the domain is set.
  void SetSequenceManager(SequenceManagerImpl* sequence_manager) {
    sequence_manager_ = sequence_manager;
  }
  SequenceManagerImpl* sequence_manager() const { return sequence_manager_.get(); }

 protected:
  TimeDomain() = default;

 private:
  GuardedPtr<SequenceManagerImpl> sequence_manager_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
