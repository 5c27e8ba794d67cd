/*
 * Converts a thread's cycle count to microseconds with a measured time-stamp counter rate. The
 * first TscTicksPerSecond call fixes the starting readings, and a call at least 0.05 seconds later
 * computes and stores the rate. ThreadCpuTime::Now also starts this measurement if nothing has
 * yet.
 */
#include "base/time/thread_cpu_time.h"

#include <windows.h>

#include <x86intrin.h>

#include <atomic>

#include "base/cpu.h"

namespace base {

namespace {

// The measured rate; 0 until known.
std::atomic<double> g_tsc_ticks_per_second{0.0};

int64_t ReadPerformanceCounter() {
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  return count.QuadPart;
}

int64_t ReadPerformanceFrequency() {
  LARGE_INTEGER frequency;
  return ::QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

}  // namespace

ThreadCpuTime ThreadCpuTime::Now() {
  // Left at 0 where the system does not report cycle counts.
  ULONG64 cycles = 0;
  ::QueryThreadCycleTime(::GetCurrentThread(), &cycles);
  const double rate = TscTicksPerSecond();
  if (rate == 0) return ThreadCpuTime();
  // With 6000000000 cycles at 3000000000 ticks per second this gives 2000000 microseconds.
  return ThreadCpuTime(static_cast<int64_t>(static_cast<double>(cycles) / rate * 1000000));
}

bool ThreadCpuTime::IsSupported() {
  static const bool supported = CpuInfo().has_invariant_tsc();
  return supported;
}

double TscTicksPerSecond() {
  const double known = g_tsc_ticks_per_second.load(std::memory_order_relaxed);
  if (known != 0) return known;

  // Raised so that the two readings are taken as close together as possible.
  const HANDLE thread = ::GetCurrentThread();
  const int previous_priority = ::GetThreadPriority(thread);
  ::SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  // Set on the first call only, whose elapsed time is therefore close to zero and gives no rate.
  // Both pairs read the time-stamp counter first, so the delay between the two reads largely
  // cancels out.
  static const uint64_t first_tsc = __rdtsc();
  static const int64_t first_qpc = ReadPerformanceCounter();
  const uint64_t tsc_now = __rdtsc();
  const int64_t qpc_now = ReadPerformanceCounter();
  ::SetThreadPriority(thread, previous_priority);

  const double rate = internal::TscRateFromElapsed(
      tsc_now - first_tsc, qpc_now - first_qpc, ReadPerformanceFrequency());
  if (rate != 0) g_tsc_ticks_per_second.store(rate, std::memory_order_relaxed);
  return rate;
}

namespace internal {

double TscRateFromElapsed(uint64_t tsc_elapsed, int64_t qpc_elapsed,
                          int64_t qpc_frequency) {
  if (qpc_frequency <= 0) return 0;
  const double elapsed_seconds =
      static_cast<double>(qpc_elapsed) / static_cast<double>(qpc_frequency);
  // Over a short span the delay between paired reads would distort the rate. 500000 counts at
  // 10000000 per second are 0.05 seconds and pass.
  if (elapsed_seconds < 0.05) return 0;
  return static_cast<double>(tsc_elapsed) / elapsed_seconds;
}

}  // namespace internal

}  // namespace base
