/*
 * Yields microsecond ticks through an atomic function pointer that starts at the chooser: the
 * first call picks a source, stores it and forwards to it, and later calls go straight there. The
 * state both sources need is kept in atomics, so no lock is taken.
 */
#include "base/allocator/allocator_base/allocator_clock.h"

#include <windows.h>

#include <mmsystem.h>

#include <limits>

#include "base/allocator/cpu_feature_record.h"

namespace base::allocator {

namespace {

using NowFunction = int64_t (*)();

int64_t InitializeTickSource();

// The allocator's tick source: first the function that chooses, then the
// choice.
constinit std::atomic<NowFunction> g_tick_source{&InitializeTickSource};
constinit std::atomic<int64_t> g_qpc_frequency{0};
constinit std::atomic<uint32_t> g_rollover_state{0};

int64_t QpcNow() {
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // Above this count, count * 1000000 would overflow.
  constexpr int64_t kOverflowThreshold =
      std::numeric_limits<int64_t>::max() / kMicrosecondsPerSecond;
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const int64_t count = counter.QuadPart;
  const int64_t frequency = g_qpc_frequency.load(std::memory_order_relaxed);
  // Splitting off whole seconds keeps the products small: at 10,000,000 counts a second,
  // 10,000,000,000,025 is 1,000,000 seconds and 25 counts, giving 1,000,000,000,002 microseconds.
  if (count > kOverflowThreshold) {
    return (count / frequency) * kMicrosecondsPerSecond +
           (count % frequency) * kMicrosecondsPerSecond / frequency;
  }
  return count * kMicrosecondsPerSecond / frequency;
}

int64_t RolloverProtectedNow() {
  return internal::RolloverProtectedTicks(g_rollover_state, ::timeGetTime());
}

int64_t InitializeTickSource() {
  NowFunction choice = &RolloverProtectedNow;
  LARGE_INTEGER frequency;
  if (::QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 &&
      GetAllocatorCpuFeatures().has_non_stop_time_stamp_counter) {
    g_qpc_frequency.store(frequency.QuadPart, std::memory_order_relaxed);
    choice = &QpcNow;
  }
  NowFunction expected = &InitializeTickSource;
  // The frequency is stored before this release, so a thread that sees QpcNow also sees a non-zero
  // divisor. A thread that loses the exchange uses the winner's choice.
  g_tick_source.compare_exchange_strong(expected, choice, std::memory_order_acq_rel);
  return g_tick_source.load(std::memory_order_acquire)();
}

}  // namespace

int64_t AllocatorTicksNow() { return g_tick_source.load(std::memory_order_acquire)(); }

namespace internal {

int64_t RolloverProtectedTicks(std::atomic<uint32_t>& state, uint32_t milliseconds) {
  for (;;) {
    const uint32_t old_state = state.load();
    uint16_t rollovers = static_cast<uint16_t>(old_state >> 16);
    const uint32_t top_byte = milliseconds >> 24;
    // A falling top byte means the counter wrapped: state 0xFF and reading 7 give one rollover,
    // state 0x00010000 and 4,294,967,303,000 microseconds. Readings further apart than the 2^32 ms
    // period, about 49.7 days, can miss a wrap.
    if (top_byte < (old_state & 0xFF)) ++rollovers;
    const uint32_t new_state =
        (old_state & 0x0000FF00u) | top_byte | (static_cast<uint32_t>(rollovers) << 16);
    uint32_t expected = old_state;
    if (new_state == old_state || state.compare_exchange_strong(expected, new_state)) {
      return ((static_cast<int64_t>(rollovers) << 32) + milliseconds) * 1000;
    }
  }
}

}  // namespace internal

}  // namespace base::allocator
