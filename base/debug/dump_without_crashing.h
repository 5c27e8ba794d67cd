// Dumps without crashing: a crash dump of the running process for a rare
// anomaly that must not stop it.
//
//   DumpWithoutCrashing(FROM_HERE, TimeSpan::FromDays(1));
//
// The dump is written by a dump function that an embedder may install; the
// library installs none, so by default a request only records status 0 into
// the histogram "Stability.DumpWithoutCrashingStatus" (1 means dumped).
//
// Requests are throttled per call site, identified by the location's program
// counter: a site dumps at most once per interval for the life of the
// process. The throttle map is created on first use with its own Lock and
// never freed. The dump function runs outside that lock, with the crash keys
// "DumpWithoutCrashing-file" and "DumpWithoutCrashing-line" set, so dumps of
// different sites may overlap. Any thread may request a dump.
#ifndef BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
#define BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_

#include "base/location.h"
#include "base/time/time_span.h"

namespace base {

// Writes a crash dump of the running process.
using DumpWithoutCrashingFunction = void (*)();

// True when the dump function ran; false when none is installed or the site
// dumped less than `throttle_interval` ago.
bool DumpWithoutCrashing(const SourceLocation& location, TimeSpan throttle_interval);

// Installs the dump function (null removes it) and returns the previous one.
// The library itself never installs one; tests do.
DumpWithoutCrashingFunction SetDumpWithoutCrashingFunctionForTesting(
    DumpWithoutCrashingFunction function);

}  // namespace base

#endif  // BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
