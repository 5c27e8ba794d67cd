/*
 * Keeps one process-wide set of observer lists and forwards suspend-observer calls to it. The
 * static entry points reach the lists through Get, so even a removal can be the call that builds
 * the monitor.
 */
#include "base/task/power_monitor.h"

namespace base {

PowerMonitor::PowerMonitor()
    : power_state_observers_(MakeRefCounted<ObserverListThreadSafe<PowerStateObserver>>(
          ObserverListPolicy::kAllObservers)),
      power_suspend_observers_(MakeRefCounted<ObserverListThreadSafe<PowerSuspendObserver>>(
          ObserverListPolicy::kAllObservers)),
      thermal_state_observers_(MakeRefCounted<ObserverListThreadSafe<PowerThermalObserver>>(
          ObserverListPolicy::kAllObservers)) {}

// C++ runs the initializer of a local static once, even when several threads make the first call
// together.
PowerMonitor& PowerMonitor::Get() {
  // Never destroyed: observers may be removed during process exit.
  static PowerMonitor* const monitor = new PowerMonitor();
  return *monitor;
}

bool PowerMonitor::AddSuspendObserver(PowerSuspendObserver* observer) {
  return Get().power_suspend_observers_->AddObserver(observer);
}

void PowerMonitor::RemoveSuspendObserver(PowerSuspendObserver* observer) {
  Get().power_suspend_observers_->RemoveObserver(observer);
}

}  // namespace base
