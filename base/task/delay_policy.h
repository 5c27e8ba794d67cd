// DelayPolicy: how far a delayed task may move from its run time.
//
//   kFlexibleNoSooner     never before the run time; up to the leeway after
//                         it (the default);
//   kFlexiblePreferEarly  up to the leeway before the run time, preferably
//                         early;
//   kPrecise              at the run time; the leeway is ignored.
//
// The earliest and latest moments a task or wake-up may run follow from
// (time, leeway, policy) by the two functions below, with the saturating
// time arithmetic of TickTime: a finite time minus an infinite leeway gives
// the opposite infinity, and an infinity combined with the same infinite
// leeway in the cancelling direction stops the process.
#ifndef BASE_TASK_DELAY_POLICY_H_
#define BASE_TASK_DELAY_POLICY_H_

#include <cstdint>

#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

enum class DelayPolicy : int32_t {
  kFlexibleNoSooner = 0,
  kFlexiblePreferEarly = 1,
  kPrecise = 2,
};

// `time - leeway` for kFlexiblePreferEarly, else `time`.
constexpr TickTime EarliestRunTime(TickTime time, TimeSpan leeway, DelayPolicy policy) {
  return policy == DelayPolicy::kFlexiblePreferEarly ? time - leeway : time;
}

// `time + leeway` for kFlexibleNoSooner, else `time`.
constexpr TickTime LatestRunTime(TickTime time, TimeSpan leeway, DelayPolicy policy) {
  return policy == DelayPolicy::kFlexibleNoSooner ? time + leeway : time;
}

}  // namespace base

#endif  // BASE_TASK_DELAY_POLICY_H_
