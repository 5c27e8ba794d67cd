#include "base/time/tick_time.h"

#include <windows.h>

#include <mmsystem.h>

#include "base/cpu.h"

namespace base {

namespace {

// What TickTime::Now calls: NowFromTickSource until the first reading
// switches it to the chosen source.
std::atomic<internal::NowFunction> g_now_function{&TickTime::NowFromTickSource};

// What NowFromTickSource calls: the choice until it is made, then the
// chosen source.
std::atomic<internal::NowFunction> g_tick_source{&internal::InitializeTickSource};

// Counts per second of the performance counter; 0 when unavailable.
std::atomic<int64_t> g_qpc_frequency{0};

// Rollover state of the millisecond clock (see RolloverProtectedNowFrom).
std::atomic<uint32_t> g_rollover_state{0};

// Chooses the source, publishes it and returns it.
internal::NowFunction ChooseAndPublishTickSource() {
  LARGE_INTEGER frequency;
  const int64_t counts_per_second =
      ::QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  g_qpc_frequency.store(counts_per_second);
  const internal::NowFunction choice =
      internal::ChooseTickSource(counts_per_second, CpuInfo().has_invariant_tsc());
  internal::NowFunction expected = &TickTime::NowFromTickSource;
  g_now_function.compare_exchange_strong(expected, choice);
  g_tick_source.store(choice);
  return choice;
}

uint32_t ReadTimeGetTime(void*) { return ::timeGetTime(); }

}  // namespace

TickTime TickTime::Now() { return g_now_function.load(std::memory_order_relaxed)(); }

TickTime TickTime::NowFromTickSource() {
  return g_tick_source.load(std::memory_order_relaxed)();
}

bool TickTime::IsHighResolution() {
  internal::NowFunction source = g_tick_source.load();
  if (source == &internal::InitializeTickSource) source = ChooseAndPublishTickSource();
  return source == &internal::QpcNow;
}

TickTime TickTime::AlignedToNextTick(TickTime t, TickTime phase, TimeSpan interval) {
  TimeSpan offset = (phase - t) % interval;
  if (offset.is_zero()) return t;
  if (phase < t) offset += interval;
  return t + offset;
}

namespace internal {

TickTime InitializeTickSource() { return ChooseAndPublishTickSource()(); }

NowFunction ChooseTickSource(int64_t frequency, bool has_invariant_tsc) {
  return frequency > 0 && has_invariant_tsc ? &QpcNow : &RolloverProtectedNow;
}

int64_t QpcCountToMicroseconds(int64_t count, int64_t frequency) {
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // Above this count, count * 1000000 would overflow.
  constexpr int64_t kOverflowThreshold =
      std::numeric_limits<int64_t>::max() / kMicrosecondsPerSecond;
  if (count > kOverflowThreshold) {
    return (count / frequency) * kMicrosecondsPerSecond +
           (count % frequency) * kMicrosecondsPerSecond / frequency;
  }
  return count * kMicrosecondsPerSecond / frequency;
}

TickTime QpcNow() {
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  return TickTime::FromMicroseconds(
      QpcCountToMicroseconds(count.QuadPart, g_qpc_frequency.load(std::memory_order_relaxed)));
}

TickTime RolloverProtectedNowFrom(std::atomic<uint32_t>& state,
                                  uint32_t (*read_milliseconds)(void* context),
                                  void* context) {
  for (;;) {
    const uint32_t old_state = state.load();
    uint16_t rollovers = static_cast<uint16_t>(old_state >> 16);
    const uint32_t now = read_milliseconds(context);
    const uint32_t now_top_byte = now >> 24;
    if (now_top_byte < (old_state & 0xFF)) ++rollovers;
    const uint32_t new_state = (old_state & 0x0000FF00u) | now_top_byte |
                               (static_cast<uint32_t>(rollovers) << 16);
    uint32_t expected = old_state;
    if (new_state == old_state || state.compare_exchange_strong(expected, new_state)) {
      const int64_t milliseconds =
          (static_cast<int64_t>(rollovers) << 32) + static_cast<int64_t>(now);
      return TickTime::FromMicroseconds(milliseconds * 1000);
    }
    // Another thread changed the state since it was read: read both again.
  }
}

TickTime RolloverProtectedNow() {
  return RolloverProtectedNowFrom(g_rollover_state, &ReadTimeGetTime, nullptr);
}

NowFunction SetNowFunctionForTesting(NowFunction now) { return g_now_function.exchange(now); }

}  // namespace internal

}  // namespace base
