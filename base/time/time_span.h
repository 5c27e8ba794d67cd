// TimeSpan: a duration, a signed 64-bit count of microseconds.
//
// The largest int64 value is plus infinity and the smallest is minus
// infinity. Arithmetic saturates: a finite result that overflows becomes the
// infinity of its sign, an infinite operand stays infinite, and combining
// opposite infinities (+inf + -inf, +inf - +inf, -inf - -inf) is a broken
// invariant that stops the process.
//
// Conversions to milliseconds for system waits either round up to the next
// whole millisecond (events, sleeps) or truncate toward zero (condition
// variables); infinities convert to the int64 limits and each caller maps
// out-of-range values to its own "forever" or "not at all".
//
// A plain value; safe to use from any thread.
#ifndef BASE_TIME_TIME_SPAN_H_
#define BASE_TIME_TIME_SPAN_H_

#include <compare>
#include <cstdint>
#include <limits>

namespace base {

namespace internal {

inline constexpr int64_t kTimeInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kTimeMinusInfinity = std::numeric_limits<int64_t>::min();

constexpr bool IsTimeInfinite(int64_t value) {
  return value == kTimeInfinity || value == kTimeMinusInfinity;
}

// Stops the process: time arithmetic met two opposite infinities.
[[noreturn]] void StopForOppositeTimeInfinities();

// a + b with the saturating rules above.
constexpr int64_t SaturatingTimeAdd(int64_t a, int64_t b) {
  if (IsTimeInfinite(b)) {
    if (IsTimeInfinite(a) && a != b) StopForOppositeTimeInfinities();
    return b;
  }
  if (IsTimeInfinite(a)) return a;
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? kTimeMinusInfinity : kTimeInfinity;
  }
  return sum;
}

// a - b with the saturating rules above.
constexpr int64_t SaturatingTimeSub(int64_t a, int64_t b) {
  if (IsTimeInfinite(b)) {
    if (a == b) StopForOppositeTimeInfinities();
    return b == kTimeInfinity ? kTimeMinusInfinity : kTimeInfinity;
  }
  if (IsTimeInfinite(a)) return a;
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b > 0 ? kTimeMinusInfinity : kTimeInfinity;
  }
  return difference;
}

// value * factor for a positive factor, clamped to the int64 range (used to
// build spans from coarser units; an infinity stays the same infinity).
constexpr int64_t SaturatingTimeScale(int64_t value, int64_t factor) {
  int64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product)) {
    return value < 0 ? kTimeMinusInfinity : kTimeInfinity;
  }
  return product;
}

}  // namespace internal

class TimeSpan {
 public:
  constexpr TimeSpan() = default;

  static constexpr TimeSpan FromMicroseconds(int64_t microseconds) {
    return TimeSpan(microseconds);
  }
  static constexpr TimeSpan FromMilliseconds(int64_t milliseconds) {
    return TimeSpan(internal::SaturatingTimeScale(milliseconds, 1000));
  }
  static constexpr TimeSpan FromSeconds(int64_t seconds) {
    return TimeSpan(internal::SaturatingTimeScale(seconds, 1000000));
  }
  static constexpr TimeSpan FromDays(int64_t days) {
    return TimeSpan(internal::SaturatingTimeScale(days, 86400000000));
  }

  // Plus and minus infinity.
  static constexpr TimeSpan Max() { return TimeSpan(internal::kTimeInfinity); }
  static constexpr TimeSpan Min() { return TimeSpan(internal::kTimeMinusInfinity); }

  constexpr bool is_max() const { return value_ == internal::kTimeInfinity; }
  constexpr bool is_min() const { return value_ == internal::kTimeMinusInfinity; }
  constexpr bool is_inf() const { return internal::IsTimeInfinite(value_); }
  constexpr bool is_zero() const { return value_ == 0; }

  constexpr int64_t InMicroseconds() const { return value_; }

  // Whole milliseconds, truncated toward zero; infinities give the int64
  // limits.
  constexpr int64_t InMilliseconds() const {
    return is_inf() ? value_ : value_ / 1000;
  }

  // Milliseconds taken up to the next whole number (1 microsecond is 1
  // millisecond); infinities give the int64 limits.
  constexpr int64_t InMillisecondsRoundedUp() const {
    if (is_inf()) return value_;
    const int64_t quotient = value_ / 1000;
    return quotient * 1000 < value_ ? quotient + 1 : quotient;
  }

  constexpr TimeSpan operator+(TimeSpan other) const {
    return TimeSpan(internal::SaturatingTimeAdd(value_, other.value_));
  }
  constexpr TimeSpan operator-(TimeSpan other) const {
    return TimeSpan(internal::SaturatingTimeSub(value_, other.value_));
  }
  // Negation maps each infinity to the other one.
  constexpr TimeSpan operator-() const {
    if (is_max()) return Min();
    if (is_min()) return Max();
    return TimeSpan(-value_);
  }
  TimeSpan& operator+=(TimeSpan other) { return *this = *this + other; }
  TimeSpan& operator-=(TimeSpan other) { return *this = *this - other; }

  // The C remainder (sign of this span), applied only when both spans are
  // finite and `other` is not zero; otherwise this span unchanged.
  constexpr TimeSpan operator%(TimeSpan other) const {
    if (is_inf() || other.is_inf() || other.is_zero()) return *this;
    return TimeSpan(value_ % other.value_);
  }

  friend constexpr auto operator<=>(TimeSpan, TimeSpan) = default;

 private:
  explicit constexpr TimeSpan(int64_t microseconds) : value_(microseconds) {}

  int64_t value_ = 0;
};

}  // namespace base

#endif  // BASE_TIME_TIME_SPAN_H_
