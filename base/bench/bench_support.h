// What the benchmark programs share: their count arguments, a stopwatch on
// the performance counter, medians, and logging to standard error (a
// benchmark leaves no log file beside itself).
#ifndef BASE_BENCH_BENCH_SUPPORT_H_
#define BASE_BENCH_BENCH_SUPPORT_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace base::bench {

// Reads "<prefix><positive count>" into `out`; false when `argument` is not
// that option (or its count is not positive).
inline bool ParseCount(std::string_view argument, std::string_view prefix, int* out) {
  if (argument.substr(0, prefix.size()) != prefix) return false;
  *out = std::atoi(std::string(argument.substr(prefix.size())).c_str());
  return *out > 0;
}

// Nanoseconds on the performance counter since construction.
class Stopwatch {
 public:
  Stopwatch() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    frequency_ = frequency.QuadPart;
    ::QueryPerformanceCounter(&start_);
  }
  double ElapsedNanoseconds() const {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start_.QuadPart) * 1e9 /
           static_cast<double>(frequency_);
  }

 private:
  int64_t frequency_ = 1;
  LARGE_INTEGER start_;
};

// The median of a non-empty set of figures.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Log lines (there should be none) go to standard error.
inline void InitLoggingToStandardError() {
  LogSettings log_settings;
  log_settings.destinations = LOG_TO_STANDARD_ERROR;
  BaseInitLoggingImpl_built_with_NDEBUG(log_settings);
}

}  // namespace base::bench

#endif  // BASE_BENCH_BENCH_SUPPORT_H_
