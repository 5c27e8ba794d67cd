/*
 * Turns a dump request into at most one run of the installed function. DumpWithoutCrashing loads
 * the function pointer, asks ShouldDump about the call site, sets the crash keys, runs the
 * function and records a status in the histogram. The pointer is atomic and the dump times sit
 * behind the throttle map's lock, so requests from several threads share both.
 */
#include "base/debug/dump_without_crashing.h"

#include <atomic>
#include <map>
#include <string>

#include "base/debug/crash_keys.h"
#include "base/metrics/histogram_functions.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr const char kStatusHistogram[] = "Stability.DumpWithoutCrashingStatus";
constexpr int32_t kStatusNotDumped = 0;
constexpr int32_t kStatusDumped = 1;
constexpr int32_t kStatusExclusiveMax = 2;

std::atomic<DumpWithoutCrashingFunction> g_dump_function{nullptr};

struct ThrottleEntry {
  SourceLocation location;
  TickTime last_dump;
};

struct ThrottleMap {
  Lock lock;
  std::map<const void*, ThrottleEntry> entries GUARDED_BY(lock);
};

ThrottleMap& GetThrottleMap() {
  static ThrottleMap* const map = new ThrottleMap();
  return *map;
}

// Whether the site may dump now; records the dump time when it may.
bool ShouldDump(const SourceLocation& location, TimeSpan throttle_interval) {
  ThrottleMap& map = GetThrottleMap();
  AutoLock hold(map.lock);
  // Read after the lock is taken, so a thread that waited does not compare a time older than the
  // stored one.
  const TickTime now = TickTime::Now();
  auto [it, inserted] =
      map.entries.try_emplace(location.program_counter(), ThrottleEntry{location, now});
  if (inserted) return true;
  // An elapsed time equal to the interval passes. A refusal leaves last_dump alone, so steady
  // requests cannot postpone the next dump.
  if (now - it->second.last_dump < throttle_interval) return false;
  it->second.last_dump = now;
  return true;
}

}  // namespace

bool DumpWithoutCrashing(const SourceLocation& location, TimeSpan throttle_interval) {
  TRACE_EVENT("base", "DumpWithoutCrashing");
  const DumpWithoutCrashingFunction dump = g_dump_function.load(std::memory_order_acquire);
  // The null test comes first, so a request without a function does not use up the site's
  // interval.
  if (!dump || !ShouldDump(location, throttle_interval)) {
    RecordExactLinearHistogram(kStatusHistogram, kStatusNotDumped, kStatusExclusiveMax);
    return false;
  }
  {
    const char* file = location.file_name() ? location.file_name() : "";
    // Scoped to this block, so the keys are set while dump() runs and cleared before the return.
    const ScopedCrashKeys keys(
        {{CrashKeyId::kDumpWithoutCrashingFile, file},
         {CrashKeyId::kDumpWithoutCrashingLine, std::to_string(location.line_number())}});
    dump();
    RecordExactLinearHistogram(kStatusHistogram, kStatusDumped, kStatusExclusiveMax);
  }
  return true;
}

DumpWithoutCrashingFunction SetDumpWithoutCrashingFunctionForTesting(
    DumpWithoutCrashingFunction function) {
  return g_dump_function.exchange(function, std::memory_order_acq_rel);
}

}  // namespace base
