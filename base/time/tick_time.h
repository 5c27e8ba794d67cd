// TickTime: a reading of the monotonic clock, a signed 64-bit count of
// microseconds since an unspecified origin.
//
// The largest and smallest values are plus and minus infinity, with the
// saturating rules of TimeSpan; time minus time is a TimeSpan.
//
// The clock source is chosen once, at the first reading: the performance
// counter when the processor has an invariant time-stamp counter and the
// counter frequency is known, otherwise the 32-bit millisecond counter of the
// multimedia timer extended to 64 bits by a lock-free rollover counter.
// After that, TickTime::Now costs one indirect call and one counter read.
// Every function here may be called from any thread; none of them fails.
#ifndef BASE_TIME_TICK_TIME_H_
#define BASE_TIME_TICK_TIME_H_

#include <atomic>
#include <compare>
#include <cstdint>

#include "base/time/time_span.h"

namespace base {

class TickTime {
 public:
  constexpr TickTime() = default;

  static constexpr TickTime FromMicroseconds(int64_t microseconds) {
    return TickTime(microseconds);
  }
  static constexpr TickTime Max() { return TickTime(internal::kTimeInfinity); }
  static constexpr TickTime Min() { return TickTime(internal::kTimeMinusInfinity); }

  constexpr bool is_max() const { return value_ == internal::kTimeInfinity; }
  constexpr bool is_min() const { return value_ == internal::kTimeMinusInfinity; }
  constexpr bool is_inf() const { return internal::IsTimeInfinite(value_); }
  constexpr bool is_null() const { return value_ == 0; }

  constexpr int64_t ToMicroseconds() const { return value_; }

  // The current reading, through the process's now function.
  static TickTime Now();

  // The current reading, through the chosen tick source. Waits, sleeps and
  // task queues read the clock this way.
  static TickTime NowFromTickSource();

  // Makes the source choice when none has been made (without reading the
  // clock) and answers whether the performance counter was chosen.
  static bool IsHighResolution();

  // The first time >= t on the grid phase + k * interval.
  static TickTime AlignedToNextTick(TickTime t, TickTime phase, TimeSpan interval);

  constexpr TickTime operator+(TimeSpan span) const {
    return TickTime(internal::SaturatingTimeAdd(value_, span.InMicroseconds()));
  }
  constexpr TickTime operator-(TimeSpan span) const {
    return TickTime(internal::SaturatingTimeSub(value_, span.InMicroseconds()));
  }
  constexpr TimeSpan operator-(TickTime other) const {
    return TimeSpan::FromMicroseconds(internal::SaturatingTimeSub(value_, other.value_));
  }
  TickTime& operator+=(TimeSpan span) { return *this = *this + span; }
  TickTime& operator-=(TimeSpan span) { return *this = *this - span; }

  friend constexpr auto operator<=>(TickTime, TickTime) = default;

 private:
  explicit constexpr TickTime(int64_t microseconds) : value_(microseconds) {}

  int64_t value_ = 0;
};

namespace internal {

using NowFunction = TickTime (*)();

// The two sources and the first value of the tick source, which chooses.
TickTime QpcNow();
TickTime RolloverProtectedNow();
TickTime InitializeTickSource();

// The source for a performance-counter `frequency` (0 when unavailable) and
// the processor's invariant time-stamp counter flag.
NowFunction ChooseTickSource(int64_t frequency, bool has_invariant_tsc);

// A performance-counter `count` at `frequency` counts per second, in
// microseconds, without overflowing for large counts.
int64_t QpcCountToMicroseconds(int64_t count, int64_t frequency);

// One reading of the rollover-protected clock: `state` holds the top byte of
// the last millisecond reading in bits 0-7 and the rollovers seen in bits
// 16-31; `read_milliseconds` gives the 32-bit millisecond counter.
// RolloverProtectedNow is this function over the process's state and
// timeGetTime.
TickTime RolloverProtectedNowFrom(std::atomic<uint32_t>& state,
                                  uint32_t (*read_milliseconds)(void* context),
                                  void* context);

// Replaces the process's now function (what TickTime::Now calls) and
// returns the previous one. Tests install a fake clock this way and put the
// previous function back; the chosen tick source is unaffected.
NowFunction SetNowFunctionForTesting(NowFunction now);

}  // namespace internal

}  // namespace base

#endif  // BASE_TIME_TICK_TIME_H_
