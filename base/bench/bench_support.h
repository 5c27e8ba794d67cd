// What the benchmark programs that link the library share: the measuring
// helpers of bench_timing.h (count arguments, a stopwatch on the performance
// counter, medians) and logging to standard error (a benchmark leaves no log
// file beside itself).
#ifndef BASE_BENCH_BENCH_SUPPORT_H_
#define BASE_BENCH_BENCH_SUPPORT_H_

#include "base/bench/bench_timing.h"
#include "base/logging.h"

namespace base::bench {

// Log lines (there should be none) go to standard error.
inline void InitLoggingToStandardError() {
  LogSettings log_settings;
  log_settings.destinations = LOG_TO_STANDARD_ERROR;
  BaseInitLoggingImpl_built_with_NDEBUG(log_settings);
}

}  // namespace base::bench

#endif  // BASE_BENCH_BENCH_SUPPORT_H_
