// What the IO thread costs over the platform's own limit.
//
// Two figures, each taken twice in one run: once through a Thread with the
// IO pump (the IPC core's "Vyro IPC" thread) and once through a plain IO
// completion port serviced by a second thread, which is what the pump
// itself waits on and so the fastest this road can be.
//
// - Post-to-run latency: a round trip from the calling thread to the other
//   thread and back, the calling thread waiting between trips. Through the
//   IO thread the way out is a posted task; the way back is a packet on the
//   caller's own completion port in both cases, so the difference of the
//   two round trips is what a posted task costs over a bare packet. The
//   one-way figures are the round trip less half the bare round trip.
// - Throughput: the calling thread posts a burst of tasks (packets) as fast
//   as it can; the other thread runs (dequeues) them all; the figure is
//   items per second from the first post to the last run, with the
//   caller's own cost of one post beside it. A post to a busy IO thread
//   costs no system call, but the thread polls its port (without waiting)
//   after every task, so the run side pays one port call per task as the
//   bare consumer does.
//
// Usage: io_thread_bench [--smoke] [--round-trips=N] [--burst=N] [--repeats=N]
//   --smoke runs tiny counts (the test suite's run, for the build's sake);
//   every figure is the median of the repeats, the two roads measured in
//   turn, and every ratio the median of the ratios of each pair.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/bench/bench_support.h"
#include "base/task/io_thread.h"

namespace {

using base::bench::Median;
using base::bench::ParseCount;
using base::bench::Stopwatch;

struct BenchOptions {
  int round_trips = 2000;
  int burst = 20000;
  int repeats = 5;
};

bool ParseOptions(int argc, char** argv, BenchOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->round_trips = 50;
      options->burst = 500;
      options->repeats = 1;
    } else if (!ParseCount(argument, "--round-trips=", &options->round_trips) &&
               !ParseCount(argument, "--burst=", &options->burst) &&
               !ParseCount(argument, "--repeats=", &options->repeats)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// A completion port for one concurrent thread, as the IO pump makes it.
class Port {
 public:
  Port() : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    if (!port_) {
      std::fprintf(stderr, "CreateIoCompletionPort failed: %lu\n", ::GetLastError());
      std::exit(1);
    }
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() { ::CloseHandle(port_); }

  void Post(ULONG_PTR key) {
    if (!::PostQueuedCompletionStatus(port_, 0, key, nullptr)) {
      std::fprintf(stderr, "PostQueuedCompletionStatus failed: %lu\n", ::GetLastError());
      std::exit(1);
    }
  }
  ULONG_PTR Wait() {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE)) {
      std::fprintf(stderr, "GetQueuedCompletionStatus failed: %lu\n", ::GetLastError());
      std::exit(1);
    }
    return key;
  }

 private:
  HANDLE port_;
};

constexpr ULONG_PTR kWork = 1;
constexpr ULONG_PTR kStop = 2;

// The bare platform: a second thread that answers each packet on its port
// with a packet on the caller's port, or counts a burst.
class BarePortPeer {
 public:
  BarePortPeer() : thread_([this] { Serve(); }) {}
  ~BarePortPeer() {
    inbound_.Post(kStop);
    thread_.join();
  }

  double RoundTripNanoseconds(int round_trips) {
    mode_echo_ = true;
    Stopwatch watch;
    for (int i = 0; i < round_trips; ++i) {
      inbound_.Post(kWork);
      reply_.Wait();
    }
    return watch.ElapsedNanoseconds() / round_trips;
  }

  // Items per second from the first post to the last run; `post_ns` gets
  // the caller's cost of one post.
  double ItemsPerSecond(int burst, double* post_ns) {
    mode_echo_ = false;
    burst_left_ = burst;
    Stopwatch watch;
    for (int i = 0; i < burst; ++i) inbound_.Post(kWork);
    *post_ns = watch.ElapsedNanoseconds() / burst;
    reply_.Wait();
    return burst / (watch.ElapsedNanoseconds() * 1e-9);
  }

 private:
  void Serve() {
    for (;;) {
      if (inbound_.Wait() == kStop) return;
      // The mode and count are written by the caller before the first post
      // of a phase.
      if (mode_echo_.load(std::memory_order_acquire)) {
        reply_.Post(kWork);
      } else if (burst_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        reply_.Post(kWork);
      }
    }
  }

  Port inbound_;
  Port reply_;
  std::atomic<bool> mode_echo_{true};
  std::atomic<int> burst_left_{0};
  std::thread thread_;
};

struct Figures {
  double round_trip_ns = 0;
  double post_ns = 0;
  double items_per_second = 0;
};

// The IO thread as the IPC core runs it; the answers come back on a bare
// port of the caller's, as with BarePortPeer.
class IOThreadPeer {
 public:
  IOThreadPeer() : thread_("Vyro IPC") {
    if (!thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0))) {
      std::fprintf(stderr, "the IO thread did not start\n");
      std::exit(1);
    }
    runner_ = thread_.task_runner();
  }

  double RoundTripNanoseconds(int round_trips) {
    Stopwatch watch;
    for (int i = 0; i < round_trips; ++i) {
      runner_->PostTask(FROM_HERE, base::BindOnce(&IOThreadPeer::Answer, this));
      reply_.Wait();
    }
    return watch.ElapsedNanoseconds() / round_trips;
  }

  double ItemsPerSecond(int burst, double* post_ns) {
    burst_left_ = burst;
    Stopwatch watch;
    for (int i = 0; i < burst; ++i) {
      runner_->PostTask(FROM_HERE, base::BindOnce(&IOThreadPeer::CountDown, this));
    }
    *post_ns = watch.ElapsedNanoseconds() / burst;
    reply_.Wait();
    return burst / (watch.ElapsedNanoseconds() * 1e-9);
  }

 private:
  void Answer() { reply_.Post(kWork); }
  // Only the IO thread counts; the caller set the count before its first
  // post.
  void CountDown() {
    if (--burst_left_ == 0) reply_.Post(kWork);
  }

  Port reply_;
  int burst_left_ = 0;
  base::Thread thread_;
  base::RefPtr<base::SingleThreadTaskRunner> runner_;
};

template <typename Peer>
Figures MeasureOnce(Peer& peer, const BenchOptions& options) {
  Figures figures;
  figures.round_trip_ns = peer.RoundTripNanoseconds(options.round_trips);
  figures.items_per_second = peer.ItemsPerSecond(options.burst, &figures.post_ns);
  return figures;
}

template <typename Peer>
void WarmUp(Peer& peer, const BenchOptions& options) {
  peer.RoundTripNanoseconds(std::min(options.round_trips, 100));
  double post_ns = 0;
  peer.ItemsPerSecond(std::min(options.burst, 1000), &post_ns);
}

// The medians of each figure, and of each ratio taken pair by pair.
struct Results {
  Figures bare;
  Figures io_thread;
  Figures ratio;  // io thread / bare port
  double one_way_ratio = 0;
};

// The two roads are measured in turn, repeat by repeat, so that a machine
// whose speed drifts during the run moves both figures of a pair alike.
Results MeasureBoth(const BenchOptions& options) {
  BarePortPeer bare_peer;
  IOThreadPeer io_peer;
  WarmUp(bare_peer, options);
  WarmUp(io_peer, options);
  std::vector<double> bare_trips, bare_posts, bare_rates;
  std::vector<double> io_trips, io_posts, io_rates;
  std::vector<double> trip_ratios, one_way_ratios, post_ratios, rate_ratios;
  for (int r = 0; r < options.repeats; ++r) {
    const Figures bare = MeasureOnce(bare_peer, options);
    const Figures io = MeasureOnce(io_peer, options);
    bare_trips.push_back(bare.round_trip_ns);
    bare_posts.push_back(bare.post_ns);
    bare_rates.push_back(bare.items_per_second);
    io_trips.push_back(io.round_trip_ns);
    io_posts.push_back(io.post_ns);
    io_rates.push_back(io.items_per_second);
    trip_ratios.push_back(io.round_trip_ns / bare.round_trip_ns);
    one_way_ratios.push_back((io.round_trip_ns - bare.round_trip_ns / 2) /
                             (bare.round_trip_ns / 2));
    post_ratios.push_back(io.post_ns / bare.post_ns);
    rate_ratios.push_back(io.items_per_second / bare.items_per_second);
  }
  Results results;
  results.bare = {Median(bare_trips), Median(bare_posts), Median(bare_rates)};
  results.io_thread = {Median(io_trips), Median(io_posts), Median(io_rates)};
  results.ratio = {Median(trip_ratios), Median(post_ratios), Median(rate_ratios)};
  results.one_way_ratio = Median(one_way_ratios);
  return results;
}

void PrintFigures(const char* road, const Figures& figures, const Figures& bare) {
  std::printf("%-16s round trip %8.2f us  one way %8.2f us  post %8.3f us  %9.0f items/s\n",
              road, figures.round_trip_ns / 1000.0,
              (figures.round_trip_ns - bare.round_trip_ns / 2) / 1000.0, figures.post_ns / 1000.0,
              figures.items_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  base::bench::InitLoggingToStandardError();

  BenchOptions options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  std::printf("round trips %d, burst %d, repeats %d (medians)\n", options.round_trips,
              options.burst, options.repeats);

  const Results results = MeasureBoth(options);
  PrintFigures("completion port", results.bare, results.bare);
  PrintFigures("IO thread", results.io_thread, results.bare);
  std::printf(
      "IO thread / completion port (pair by pair): round trip x%.2f, one way x%.2f, "
      "post x%.3f, throughput x%.2f\n",
      results.ratio.round_trip_ns, results.one_way_ratio, results.ratio.post_ns,
      results.ratio.items_per_second);
  return 0;
}
