/*
 * Replaces the function behind TickTime::Now with one reading a process-wide atomic, and puts the
 * previous function back on destruction.
 */
#include "base/test/scoped_fake_tick_clock.h"

#include <atomic>

namespace base::test {

namespace {

std::atomic<int64_t> g_fake_now{0};
std::atomic<int64_t> g_fresh_starts{0};

TickTime ReadFakeNow() { return TickTime::FromMicroseconds(g_fake_now.load()); }

}  // namespace

ScopedFakeTickClock::ScopedFakeTickClock(TickTime start) {
  // Stored before the switch, so no reader gets the preceding clock's value.
  g_fake_now.store(start.ToMicroseconds());
  previous_ = internal::SetNowFunctionForTesting(&ReadFakeNow);
}

ScopedFakeTickClock::~ScopedFakeTickClock() { internal::SetNowFunctionForTesting(previous_); }

TickTime ScopedFakeTickClock::FreshStart() {
  // 10^17 microseconds is about 3000 years; each fresh start is about three
  // years past the previous one.
  constexpr int64_t kBase = 100000000000000000;
  constexpr int64_t kStep = 100000000000000;
  return TickTime::FromMicroseconds(kBase + kStep * g_fresh_starts.fetch_add(1));
}

TickTime ScopedFakeTickClock::now() const { return ReadFakeNow(); }

void ScopedFakeTickClock::Advance(TimeSpan span) {
  // The load and the store are separate steps, so calls to Advance must not overlap.
  g_fake_now.store((ReadFakeNow() + span).ToMicroseconds());
}

}  // namespace base::test
