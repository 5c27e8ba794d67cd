// WakeUp: a request to be woken at a time, within a leeway, and
// WakeUpResolution, whether the platform is asked for a precise timer.
//
// A WakeUp whose time is 0 asks to be woken at once. Its earliest and
// latest moments follow its delay policy exactly as a delayed task's do
// (delay_policy.h). A plain value.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_

#include <cstdint>

#include "base/task/delay_policy.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {

enum class WakeUpResolution : int32_t {
  kLow = 0,
  kHigh = 1,
};

struct WakeUp {
  TickTime time;
  TimeSpan leeway;
  WakeUpResolution resolution = WakeUpResolution::kLow;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;

  // A wake-up that is due at once.
  bool is_immediate() const { return time.is_null(); }

  TickTime earliest_time() const { return EarliestRunTime(time, leeway, delay_policy); }
  TickTime latest_time() const { return LatestRunTime(time, leeway, delay_policy); }

  friend bool operator==(const WakeUp&, const WakeUp&) = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
