// The observer interfaces of the power monitor (power_monitor.h), one per
// kind of power event.
//
//   class Tracker : public PowerSuspendObserver {
//     void OnSuspend() override { ... }
//     void OnResume() override { ... }
//   };
//
// Each is called on the sequence that added the observer. The library has no
// source of power events, so none of these is ever called in it.
#ifndef BASE_TASK_POWER_OBSERVER_H_
#define BASE_TASK_POWER_OBSERVER_H_

namespace base {

// Changes between battery and mains power.
class PowerStateObserver {
 public:
  virtual void OnPowerStateChange(bool on_battery_power) = 0;

 protected:
  virtual ~PowerStateObserver() = default;
};

// The system going to sleep and waking up.
class PowerSuspendObserver {
 public:
  virtual void OnSuspend() = 0;
  virtual void OnResume() = 0;

 protected:
  virtual ~PowerSuspendObserver() = default;
};

// Changes of the device's thermal state (0 nominal, higher is hotter).
class PowerThermalObserver {
 public:
  virtual void OnThermalStateChange(int thermal_state) = 0;

 protected:
  virtual ~PowerThermalObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_POWER_OBSERVER_H_
