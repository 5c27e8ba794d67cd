// The measuring half of what benchmark programs share: their count
// arguments, a stopwatch on the performance counter and the median of a set
// of figures. Header-only, on the system headers and the standard library
// alone, so that a program that links no object of the library (a host of
// vyro_core.dll) can use it as well as one that does.
#ifndef BASE_BENCH_BENCH_TIMING_H_
#define BASE_BENCH_BENCH_TIMING_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace base::bench

#endif  // BASE_BENCH_BENCH_TIMING_H_
