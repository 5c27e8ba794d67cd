#include "base/time/tick_time.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/cpu.h"
#include "base/time/high_resolution_timer.h"
#include "base/time/thread_cpu_time.h"
#include "base/time/tick_source.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TickTime At(int64_t us) { return TickTime::FromMicroseconds(us); }

TEST(TickTimeTest, AlignedToNextTick) {
  struct Case {
    int64_t t;
    int64_t phase;
    int64_t interval;
    int64_t expected;
  };
  const Case cases[] = {
      {10, 0, 4, 12},   // -10 % 4 = -2, phase before t: + 4
      {12, 0, 4, 12},   // on the grid
      {10, 30, 4, 10},  // 20 % 4 = 0
      {10, 31, 4, 11},  // 21 % 4 = 1, phase after t: nothing added
      {13, 12, 4, 16},  // phase just before t
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TickTime::AlignedToNextTick(At(c.t), At(c.phase),
                                          TimeSpan::FromMicroseconds(c.interval)),
              At(c.expected))
        << c.t << " " << c.phase << " " << c.interval;
  }
}

TEST(TickTimeTest, PerformanceCounterConversion) {
  struct Case {
    int64_t count;
    int64_t frequency;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 10000000, 0},
      {15, 10000000, 1},  // 1.5 us truncates
      {10000000, 10000000, 1000000},
      // Just above the overflow guard: count * 10^6 would overflow int64.
      {9223372036855, 10000000, 922337203685},
      {9223372036854775807, 10000000, 922337203685477580},
      {9223372036854775807, 3579545, 2576688388288113658},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::QpcCountToMicroseconds(c.count, c.frequency), c.expected)
        << c.count << " at " << c.frequency;
  }
}

TEST(TickTimeTest, SourceChoice) {
  EXPECT_EQ(internal::ChooseTickSource(10000000, true), &internal::QpcNow);
  EXPECT_EQ(internal::ChooseTickSource(0, true), &internal::RolloverProtectedNow);
  EXPECT_EQ(internal::ChooseTickSource(10000000, false), &internal::RolloverProtectedNow);
  EXPECT_EQ(internal::ChooseTickSource(-1, true), &internal::RolloverProtectedNow);
}

// A scripted millisecond counter for the rollover clock.
struct ScriptedMilliseconds {
  std::vector<uint32_t> readings;
  size_t next = 0;
  // Run once, before the reading with this index is returned (simulates
  // another thread that updates the state in between).
  size_t interfere_before = SIZE_MAX;
  void (*interference)(ScriptedMilliseconds*) = nullptr;
  std::atomic<uint32_t>* state = nullptr;
};

uint32_t ReadScripted(void* context) {
  auto* script = static_cast<ScriptedMilliseconds*>(context);
  if (script->next == script->interfere_before && script->interference) {
    auto interference = script->interference;
    script->interference = nullptr;
    interference(script);
  }
  return script->readings.at(script->next++);
}

TEST(TickTimeTest, RolloverIsCountedWhenTheTopByteFalls) {
  std::atomic<uint32_t> state{0};
  ScriptedMilliseconds script{{0xFF000000u, 0x00000001u, 0x00000005u, 0xFF000010u}};
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script),
            At(int64_t{0xFF000000} * 1000));
  EXPECT_EQ(state.load(), 0xFFu);
  // 0xFF -> 0x00: one rollover, the clock goes on at 2^32 ms + the reading.
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script),
            At(((int64_t{1} << 32) + 1) * 1000));
  EXPECT_EQ(state.load(), 0x00010000u);
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script),
            At(((int64_t{1} << 32) + 5) * 1000));
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script),
            At(((int64_t{1} << 32) + 0xFF000010) * 1000));
  EXPECT_EQ(state.load(), 0x000100FFu);
}

TEST(TickTimeTest, RolloverCountWrapsAtSixteenBits) {
  std::atomic<uint32_t> state{0xFFFF00FFu};
  ScriptedMilliseconds script{{0x00000002u}};
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script), At(2000));
  EXPECT_EQ(state.load(), 0u);
}

TEST(TickTimeTest, TwoReadersCrossingTheRolloverCountItOnce) {
  std::atomic<uint32_t> state{0xFFu};
  // This reader reads the old state, then, before its first millisecond
  // reading returns, another reader crosses the rollover and publishes it.
  // This reader's compare-and-swap must fail and its second pass must see
  // the rollover already counted.
  ScriptedMilliseconds script{{0x00000003u, 0x00000004u, 0x00000002u}};
  script.state = &state;
  script.interfere_before = 0;
  script.interference = [](ScriptedMilliseconds* s) {
    ScriptedMilliseconds other{{0x00000002u}};
    internal::RolloverProtectedNowFrom(*s->state, &ReadScripted, &other);
  };
  EXPECT_EQ(internal::RolloverProtectedNowFrom(state, &ReadScripted, &script),
            At(((int64_t{1} << 32) + 4) * 1000));
  EXPECT_EQ(state.load() >> 16, 1u);
  EXPECT_EQ(script.next, 2u);  // the first reading was dropped, read again
}

TEST(TickTimeTest, ClockReadingsDoNotGoBackwards) {
  TickTime previous = TickTime::Now();
  for (int i = 0; i < 1000; ++i) {
    const TickTime now = TickTime::Now();
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_GE(TickTime::NowFromTickSource(), previous);
  EXPECT_GE(DefaultTickSource::GetInstance()->NowTicks(), previous);
  EXPECT_EQ(DefaultTickSource::GetInstance(), DefaultTickSource::GetInstance());
}

TEST(TickTimeTest, ChoiceFollowsThisProcessor) {
  // Hosts with an invariant time-stamp counter use the performance counter;
  // the millisecond clock is covered by the scripted tests above.
  LARGE_INTEGER frequency;
  const bool counter = ::QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;
  const bool invariant = CpuInfo().has_invariant_tsc();
  EXPECT_EQ(TickTime::IsHighResolution(), counter && invariant);
  EXPECT_EQ(ThreadCpuTime::IsSupported(), invariant);
}

TEST(TickTimeTest, RolloverProtectedClockTracksTheMillisecondCounter) {
  const int64_t before = ::timeGetTime();
  const TickTime reading = internal::RolloverProtectedNow();
  const int64_t after = ::timeGetTime();
  // The process has not run for 49 days, so no rollover was counted.
  EXPECT_GE(reading.ToMicroseconds(), before * 1000);
  EXPECT_LE(reading.ToMicroseconds(), after * 1000);
}

TEST(TickTimeTest, OverriddenNowFunction) {
  static constexpr internal::NowFunction kFixed = [] { return TickTime::FromMicroseconds(77); };
  const internal::NowFunction previous = internal::SetNowFunctionForTesting(kFixed);
  EXPECT_EQ(TickTime::Now(), At(77));
  EXPECT_NE(TickTime::NowFromTickSource(), At(77));  // the tick source is untouched
  internal::SetNowFunctionForTesting(previous);
  EXPECT_NE(TickTime::Now(), At(77));
}

TEST(ThreadCpuTimeTest, RateNeedsFiftyMilliseconds) {
  struct Case {
    uint64_t tsc;
    int64_t qpc;
    int64_t frequency;
    double expected;
  };
  const Case cases[] = {
      {1000000, 499999, 10000000, 0},                  // 0.0499999 s
      {150000000, 500000, 10000000, 3000000000.0},     // 0.05 s
      {3000000000, 10000000, 10000000, 3000000000.0},  // 1 s
      {1000, 1000, 0, 0},                              // no counter
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(internal::TscRateFromElapsed(c.tsc, c.qpc, c.frequency), c.expected);
  }
}

TEST(ThreadCpuTimeTest, RateBecomesKnownAndStays) {
  TscTicksPerSecond();  // the first readings are taken no later than here
  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  LARGE_INTEGER now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  do {
    ::Sleep(10);
    ::QueryPerformanceCounter(&now);
  } while (now.QuadPart - start.QuadPart < frequency.QuadPart / 16);
  const double rate = TscTicksPerSecond();
  EXPECT_GT(rate, 1e6);
  EXPECT_EQ(TscTicksPerSecond(), rate);
  // Wine reports no thread cycle counts, so the CPU time there is 0; it is
  // never negative.
  EXPECT_GE(ThreadCpuTime::Now().ToMicroseconds(), 0);
}

// Records the period calls made by the high-resolution timer.
std::vector<int>* g_period_calls = nullptr;
uint32_t RecordBegin(uint32_t ms) {
  g_period_calls->push_back(static_cast<int>(ms));
  return 0;
}
uint32_t RecordEnd(uint32_t ms) {
  g_period_calls->push_back(-static_cast<int>(ms));
  return 0;
}

TEST(HighResolutionTimerTest, PeriodFollowsTheActivationCount) {
  std::vector<int> calls;
  g_period_calls = &calls;
  static constexpr internal::TimerPeriodCalls kRecording = {&RecordBegin, &RecordEnd};
  const internal::TimerPeriodCalls* previous =
      internal::SetTimerPeriodCallsForTesting(&kRecording);

  EXPECT_TRUE(ActivateHighResolutionTimer(true));
  EXPECT_EQ(internal::GetHighResolutionTimerPeriodForTesting(), 8u);
  EXPECT_TRUE(ActivateHighResolutionTimer(true));
  EXPECT_TRUE(ActivateHighResolutionTimer(false));
  EXPECT_EQ(internal::GetHighResolutionTimerPeriodForTesting(), 8u);
  EXPECT_EQ(calls, std::vector<int>({8}));  // the second activation changed nothing
  EXPECT_TRUE(ActivateHighResolutionTimer(false));
  EXPECT_EQ(internal::GetHighResolutionTimerPeriodForTesting(), 0u);
  EXPECT_EQ(calls, std::vector<int>({8, -8}));

  internal::SetTimerPeriodCallsForTesting(previous);
  g_period_calls = nullptr;
}

TEST(HighResolutionTimerTest, SystemPeriodCallsSucceed) {
  ActivateHighResolutionTimer(true);
  EXPECT_EQ(internal::GetHighResolutionTimerPeriodForTesting(), 8u);
  ActivateHighResolutionTimer(false);
  EXPECT_EQ(internal::GetHighResolutionTimerPeriodForTesting(), 0u);
}

}  // namespace
}  // namespace base
