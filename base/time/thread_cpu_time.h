// ThreadCpuTime: the CPU time used so far by the calling thread, a signed
// 64-bit count of microseconds.
//
// Read from the thread's cycle count and the measured time-stamp counter
// rate. The rate is unknown (and every reading 0) until 50 milliseconds have
// passed since the first call of TscTicksPerSecond in the process. Where the
// system cannot report a thread's cycle count the reading is 0 as well.
// Any thread may call these functions.
#ifndef BASE_TIME_THREAD_CPU_TIME_H_
#define BASE_TIME_THREAD_CPU_TIME_H_

#include <compare>
#include <cstdint>

#include "base/time/time_span.h"

namespace base {

class ThreadCpuTime {
 public:
  constexpr ThreadCpuTime() = default;

  static constexpr ThreadCpuTime FromMicroseconds(int64_t microseconds) {
    return ThreadCpuTime(microseconds);
  }

  // The calling thread's CPU time.
  static ThreadCpuTime Now();

  // Whether the processor has an invariant time-stamp counter (read once per
  // process).
  static bool IsSupported();

  constexpr int64_t ToMicroseconds() const { return value_; }
  constexpr bool is_null() const { return value_ == 0; }

  constexpr TimeSpan operator-(ThreadCpuTime other) const {
    return TimeSpan::FromMicroseconds(internal::SaturatingTimeSub(value_, other.value_));
  }

  friend constexpr auto operator<=>(ThreadCpuTime, ThreadCpuTime) = default;

 private:
  explicit constexpr ThreadCpuTime(int64_t microseconds) : value_(microseconds) {}

  int64_t value_ = 0;
};

// The time-stamp counter's rate in ticks per second, measured against the
// performance counter from the first call in the process; 0 until at least
// 50 milliseconds have passed since then. Once known it is kept.
double TscTicksPerSecond();

namespace internal {

// The rate from counter differences since the first readings: 0 when less
// than 0.05 seconds have passed.
double TscRateFromElapsed(uint64_t tsc_elapsed, int64_t qpc_elapsed,
                          int64_t qpc_frequency);

}  // namespace internal

}  // namespace base

#endif  // BASE_TIME_THREAD_CPU_TIME_H_
