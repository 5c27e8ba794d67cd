// LazyNow: a clock reading taken at most once per scheduling step.
//
//   LazyNow lazy_now(clock);
//   if (... needs the time ...) deadline = lazy_now.Now() + delay;
//   if (lazy_now.has_value()) ... the clock was read anyway ...
//
// Built from a clock, the first Now reads it and every later Now returns
// the same value, so all callers within one step see one time; built from
// a time, it holds that time and reads no clock. The clock must outlive it.
// A LazyNow is used by one thread.
#ifndef BASE_TASK_LAZY_NOW_H_
#define BASE_TASK_LAZY_NOW_H_

#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"

namespace base {

class LazyNow {
 public:
  explicit LazyNow(TickTime now) : now_(now) {}
  explicit LazyNow(const TickSource* clock) : clock_(clock) {}
  LazyNow(LazyNow&& other) noexcept = default;
  LazyNow(const LazyNow&) = delete;
  LazyNow& operator=(const LazyNow&) = delete;
  ~LazyNow() = default;

  // The kept time, reading the clock first when there is none.
  TickTime Now() {
    if (!now_) now_ = clock_->NowTicks();
    return *now_;
  }

  // Whether a time is kept (the clock has been read, or none was needed).
  bool has_value() const { return now_.has_value(); }

 private:
  std::optional<TickTime> now_;
  GuardedPtr<const TickSource> clock_;
};

}  // namespace base

#endif  // BASE_TASK_LAZY_NOW_H_
