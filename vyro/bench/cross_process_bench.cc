// What it costs to talk to another process, measured on the platform's own
// road: a byte-mode named pipe with a completion port on each side, the
// road the IPC core's channels take. The second process is a copy of this
// program, started for each measurement with a watchdog that ends it with
// this one, and ended when the measurement is done.
//
// - Round trip: 128 bytes to the other process and back, the other side
//   answering as soon as its read completes; the figure is one round trip.
//   Taken twice: with both processes pinned to one CPU, and unpinned (under
//   Wine a wake-up on another CPU costs tens of microseconds and would hide
//   a library's own cost).
// - Throughput: 64 KiB writes, one in flight, read on the other side; the
//   figure is bytes per second from the first write to the other side's
//   acknowledgement of the last.
//
// Usage: cross_process_bench [--smoke] [--round-trips=N] [--messages=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, the ratios last.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyro/bench/host_bench_support.h"
#include "vyro/bench/raw_pipe.h"

namespace {

using vyro::bench::ChildProcess;
using vyro::bench::ParseCount;
using vyro::bench::ParseText;
using vyro::bench::RawPipe;
using vyro::bench::Stopwatch;
using vyro::bench::Summarize;

constexpr DWORD kSmallBytes = 128;
constexpr DWORD kLargeBytes = 64 * 1024;

struct Options {
  int round_trips = 1000;
  int messages = 400;
  int rounds = 5;
  // The second process's side.
  std::string child;
  std::string pipe;
  int parent = 0;
  bool pin = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->round_trips = 20;
      options->messages = 16;
      options->rounds = 2;
    } else if (argument == "--pin") {
      options->pin = true;
    } else if (!ParseCount(argument, "--round-trips=", &options->round_trips) &&
               !ParseCount(argument, "--messages=", &options->messages) &&
               !ParseCount(argument, "--rounds=", &options->rounds) &&
               !ParseCount(argument, "--parent=", &options->parent) &&
               !ParseText(argument, "--child=", &options->child) &&
               !ParseText(argument, "--pipe=", &options->pipe)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The second process: answers every 128 bytes with the same bytes until the
// pipe breaks.
int RunEcho(RawPipe* pipe) {
  uint8_t buffer[kSmallBytes];
  while (pipe->Read(buffer, sizeof(buffer))) {
    if (!pipe->Write(buffer, sizeof(buffer))) break;
  }
  return 0;
}

// The second process: reads 64 KiB messages and acknowledges every
// `messages` of them with one byte, until the pipe breaks.
int RunSink(RawPipe* pipe, int messages) {
  std::vector<uint8_t> buffer(kLargeBytes);
  for (;;) {
    for (int i = 0; i < messages; ++i) {
      if (!pipe->Read(buffer.data(), kLargeBytes)) return 0;
    }
    const uint8_t ack = buffer[kLargeBytes - 1];
    if (!pipe->Write(&ack, 1)) return 0;
  }
}

int RunChild(const Options& options) {
  vyro::bench::StartChildWatchdog(static_cast<DWORD>(options.parent), 600);
  if (options.pin) vyro::bench::PinToOneCpu(true);
  std::unique_ptr<RawPipe> pipe(RawPipe::Open(Widen(options.pipe)));
  if (options.child == "echo") return RunEcho(pipe.get());
  if (options.child == "sink") return RunSink(pipe.get(), options.messages);
  std::fprintf(stderr, "unknown side: %s\n", options.child.c_str());
  return 2;
}

// A pipe whose other end is a new second process running `side`.
struct Peer {
  Peer(const char* side, const Options& options, bool pin) {
    const std::wstring name = vyro::bench::UniquePipeName(L"raw");
    pipe.reset(RawPipe::CreateServer(name));
    std::wstring arguments = L"--child=" + Widen(side) + L" --pipe=" + name +
                             L" --messages=" + std::to_wstring(options.messages);
    if (pin) arguments += L" --pin";
    child = std::make_unique<ChildProcess>(arguments);
    pipe->WaitForClient();
  }
  // The pipe goes first: the second process sees it break and ends.
  ~Peer() { pipe.reset(); }

  std::unique_ptr<RawPipe> pipe;
  std::unique_ptr<ChildProcess> child;
};

// Microseconds per 128-byte round trip, one figure per round.
std::vector<double> RawRoundTrips(const Options& options, bool pin) {
  vyro::bench::PinToOneCpu(pin);
  std::vector<double> figures;
  {
    Peer peer("echo", options, pin);
    uint8_t buffer[kSmallBytes];
    std::memset(buffer, 0x42, sizeof(buffer));
    auto trips = [&](int count) {
      Stopwatch watch;
      for (int i = 0; i < count; ++i) {
        if (!peer.pipe->Write(buffer, sizeof(buffer)) || !peer.pipe->Read(buffer, sizeof(buffer))) {
          vyro::bench::Fail("the echo's pipe", ::GetLastError());
        }
      }
      return watch.ElapsedNanoseconds() / count / 1000.0;
    };
    trips(10);
    for (int r = 0; r < options.rounds; ++r) figures.push_back(trips(options.round_trips));
  }
  vyro::bench::PinToOneCpu(false);
  return figures;
}

// MiB per second of 64 KiB messages, one figure per round.
std::vector<double> RawThroughput(const Options& options) {
  std::vector<double> figures;
  Peer peer("sink", options, false);
  std::vector<uint8_t> buffer(kLargeBytes, 0x17);
  auto burst = [&] {
    Stopwatch watch;
    for (int i = 0; i < options.messages; ++i) {
      if (!peer.pipe->Write(buffer.data(), kLargeBytes)) {
        vyro::bench::Fail("the sink's pipe", ::GetLastError());
      }
    }
    uint8_t ack = 0;
    if (!peer.pipe->Read(&ack, 1)) vyro::bench::Fail("the sink's acknowledgement", 0);
    const double seconds = watch.ElapsedNanoseconds() * 1e-9;
    return static_cast<double>(options.messages) * kLargeBytes / (1024.0 * 1024.0) / seconds;
  };
  burst();
  for (int r = 0; r < options.rounds; ++r) figures.push_back(burst());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!options.child.empty()) return RunChild(options);
  vyro::bench::StartWatchdog(300);

  const std::vector<double> pinned = RawRoundTrips(options, true);
  const std::vector<double> unpinned = RawRoundTrips(options, false);
  const std::vector<double> throughput = RawThroughput(options);
  std::vector<double> pin_ratios;
  for (size_t i = 0; i < pinned.size(); ++i) pin_ratios.push_back(unpinned[i] / pinned[i]);

  std::printf("two processes: %d round trips, %d messages of 64 KiB, %d rounds "
              "(median, spread = (max - min) / median)\n",
              options.round_trips, options.messages, options.rounds);
  vyro::bench::PrintRow("raw pipe round trip 128 B, pinned to one CPU", Summarize(pinned),
                        "us/trip");
  vyro::bench::PrintRow("raw pipe round trip 128 B, unpinned", Summarize(unpinned), "us/trip");
  vyro::bench::PrintRow("raw pipe throughput, 64 KiB writes", Summarize(throughput), "MiB/s");
  std::printf("ratios (round by round)\n");
  vyro::bench::PrintRatio("raw round trip, unpinned / pinned", Summarize(pin_ratios));
  return 0;
}
