// PowerMonitor: the process-wide registry of power observers.
//
//   PowerMonitor::AddSuspendObserver(&tracker);     // on the tracker's sequence
//   ...
//   PowerMonitor::RemoveSuspendObserver(&tracker);
//
// The monitor is made on the first call of any of its operations and never
// destroyed. It holds three thread-safe observer lists
// (observer_list_thread_safe.h), all of policy kAllObservers: power-state
// observers, suspend observers and thermal observers. The library has no
// source of power events: observers are added and removed but never
// notified, and only the suspend list is reachable.
//
// Adding takes the calling sequence's current default runner, like
// ObserverListThreadSafe::AddObserver: a thread without one stops the
// process. Every operation may be called from any thread.
#ifndef BASE_TASK_POWER_MONITOR_H_
#define BASE_TASK_POWER_MONITOR_H_

#include "base/memory/ref_ptr.h"
#include "base/task/observer_list_thread_safe.h"
#include "base/task/power_observer.h"

namespace base {

class PowerMonitor {
 public:
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Lists `observer` on the suspend list with the calling sequence's
  // runner; true when the list had entries before the call.
  static bool AddSuspendObserver(PowerSuspendObserver* observer);
  // Unlists `observer` from the suspend list; an unlisted one is ignored.
  static void RemoveSuspendObserver(PowerSuspendObserver* observer);

 private:
  PowerMonitor();
  ~PowerMonitor() = delete;

  static PowerMonitor& Get();

  RefPtr<ObserverListThreadSafe<PowerStateObserver>> power_state_observers_;
  RefPtr<ObserverListThreadSafe<PowerSuspendObserver>> power_suspend_observers_;
  RefPtr<ObserverListThreadSafe<PowerThermalObserver>> thermal_state_observers_;
};

}  // namespace base

#endif  // BASE_TASK_POWER_MONITOR_H_
