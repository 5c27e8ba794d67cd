// What a trace site costs.
//
// Every trace site in the library runs in every process, traced or not, so
// the figure that matters is the cost of an event in a category no session
// has enabled: one byte test and a not-taken branch, the same as an empty
// loop within measurement noise. The cost of an event that a session
// records (a packet encoded into the session's buffer) is printed beside
// it for scale.
//
// Usage: trace_event_bench [--smoke] [--events=N] [--repeats=N]
//   --smoke runs tiny counts (the test suite's run, for the build's sake);
//   every figure is the median over the repeats, in nanoseconds per event.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bench/bench_support.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/tracing/tracing_session.h"

namespace {

using base::bench::Median;
using base::bench::ParseCount;
using base::bench::Stopwatch;

struct BenchOptions {
  int events = 2'000'000;
  int recorded_events = 20'000;
  int repeats = 7;
};

bool ParseOptions(int argc, char** argv, BenchOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->events = 1000;
      options->recorded_events = 100;
      options->repeats = 1;
    } else if (!ParseCount(argument, "--events=", &options->events) &&
               !ParseCount(argument, "--repeats=", &options->repeats)) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Nanoseconds per iteration of `body` over `count` iterations. The empty
// asm keeps the compiler from folding the loop away or hoisting the
// category test out of it.
template <typename Body>
double PerIteration(int count, Body body) {
  const Stopwatch watch;
  for (int i = 0; i < count; ++i) {
    body();
    asm volatile("" ::: "memory");
  }
  return watch.ElapsedNanoseconds() / count;
}

struct Figures {
  double empty_loop = 0;
  double disabled_slice = 0;
  double disabled_instant = 0;
  double recorded_slice = 0;
  double recorded_instant = 0;
};

Figures Measure(const BenchOptions& options) {
  std::vector<double> empty, disabled_slice, disabled_instant, recorded_slice, recorded_instant;
  for (int repeat = 0; repeat < options.repeats; ++repeat) {
    empty.push_back(PerIteration(options.events, [] {}));
    disabled_slice.push_back(
        PerIteration(options.events, [] { TRACE_EVENT("base", "BenchSlice"); }));
    disabled_instant.push_back(
        PerIteration(options.events, [] { TRACE_EVENT_INSTANT("base", "BenchInstant"); }));

    auto session = base::tracing::TracingSession::Start({.enabled_categories = {"base"}});
    if (!session) {
      std::fprintf(stderr, "no free tracing instance\n");
      std::exit(1);
    }
    recorded_slice.push_back(
        PerIteration(options.recorded_events, [] { TRACE_EVENT("base", "BenchSlice"); }));
    recorded_instant.push_back(PerIteration(
        options.recorded_events, [] { TRACE_EVENT_INSTANT("base", "BenchInstant"); }));
    session->Stop();
  }
  return {Median(empty), Median(disabled_slice), Median(disabled_instant), Median(recorded_slice),
          Median(recorded_instant)};
}

}  // namespace

int main(int argc, char** argv) {
  base::bench::InitLoggingToStandardError();

  BenchOptions options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  std::printf("events %d (recorded %d), repeats %d (medians, ns per event)\n", options.events,
              options.recorded_events, options.repeats);
  const Figures f = Measure(options);
  std::printf("empty loop              %8.2f\n", f.empty_loop);
  std::printf("disabled slice          %8.2f  (+%.2f over the empty loop)\n", f.disabled_slice,
              f.disabled_slice - f.empty_loop);
  std::printf("disabled instant        %8.2f  (+%.2f over the empty loop)\n", f.disabled_instant,
              f.disabled_instant - f.empty_loop);
  std::printf("recorded slice          %8.2f\n", f.recorded_slice);
  std::printf("recorded instant        %8.2f\n", f.recorded_instant);
  return 0;
}
