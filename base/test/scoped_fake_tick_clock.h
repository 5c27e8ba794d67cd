// ScopedFakeTickClock: makes TickTime::Now read a hand-driven clock for the
// scope. Only one may exist at a time; the value is atomic, so code on other
// threads reads it safely.
#ifndef BASE_TEST_SCOPED_FAKE_TICK_CLOCK_H_
#define BASE_TEST_SCOPED_FAKE_TICK_CLOCK_H_

#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::test {

class ScopedFakeTickClock {
 public:
  explicit ScopedFakeTickClock(TickTime start);
  ~ScopedFakeTickClock();
  ScopedFakeTickClock(const ScopedFakeTickClock&) = delete;
  ScopedFakeTickClock& operator=(const ScopedFakeTickClock&) = delete;

  // A start far beyond the real clock and beyond every earlier fresh start,
  // so that nothing timed against an earlier clock is still recent.
  static TickTime FreshStart();

  TickTime now() const;
  void Advance(TimeSpan span);

 private:
  internal::NowFunction previous_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_FAKE_TICK_CLOCK_H_
