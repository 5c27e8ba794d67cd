// What it costs to talk to another process through the library, beside
// the platform's own road: a byte-mode named pipe with a completion port on
// each side, the road the IPC core's channels take. The second processes
// are copies of this program, started for each configuration with a
// watchdog that ends them with this one, and ended when it is done. The
// library's second process joins this one by an invitation over a pipe
// pair and both answer from their watcher's handler, which runs on the IO
// thread as a message arrives, so that no hop to a host thread decides the
// figure.
//
// - Round trip: a 128-byte message to the other process and back, the
//   other side answering as soon as it has it; the figure is one round
//   trip. Taken twice: with both processes pinned to one CPU, and unpinned
//   (under Wine a wake-up on another CPU costs tens of microseconds and
//   hides the library's own cost).
// - Throughput: 64 KiB messages (raw: writes, one in flight) read on the
//   other side; the figure is bytes per second from the first write to the
//   other side's acknowledgement of the last. The raw pipe is measured
//   twice: with 64 KiB buffers, and with the 4 KiB buffers of the pipes the
//   library's invitations travel over, where a write of 64 KiB completes
//   only once the reader has taken nearly all of it.
// - Handles: 8-byte messages each carrying one wrapped event, which the
//   other side closes; the figure is messages per second up to the
//   acknowledgement of the last. Raw: each event duplicated into the other
//   process (closing it here) and its value written on the pipe.
//
// The raw pipe and the library are measured in turn, round by round, each
// ratio taken round by round.
//
// Usage: cross_process_bench [--smoke] [--round-trips=N] [--messages=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, the ratios last.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyro/bench/host_bench_support.h"
#include "vyro/bench/raw_pipe.h"
#include "vyro/public/c/vyro_system.h"

namespace {

using vyro::bench::ChildProcess;
using vyro::bench::ParseCount;
using vyro::bench::ParseText;
using vyro::bench::RawPipe;
using vyro::bench::Stopwatch;
using vyro::bench::Summarize;

constexpr DWORD kSmallBytes = 128;
constexpr DWORD kLargeBytes = 64 * 1024;
// A message that carries one handle.
constexpr DWORD kHandleMessageBytes = 8;
// The name of the pipe the invitation carries.
constexpr char kPipeName[] = "bench";

struct Options : vyro::bench::SecondProcessOptions {
  int round_trips = 1000;
  int messages = 400;
  int rounds = 5;
  // The second process's raw pipe.
  std::string pipe;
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
               !ParseText(argument, "--pipe=", &options->pipe) &&
               !vyro::bench::ParseSecondProcessOption(argument, options)) {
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

// The second process: reads handle values that the first process has
// duplicated into this one, closes each, and acknowledges every `messages`
// of them with one byte, until the pipe breaks.
int RunHandleSink(RawPipe* pipe, int messages) {
  for (;;) {
    uint64_t value = 0;
    for (int i = 0; i < messages; ++i) {
      if (!pipe->Read(&value, sizeof(value))) return 0;
      ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    }
    const uint8_t ack = 1;
    if (!pipe->Write(&ack, 1)) return 0;
  }
}

// The library's side of the measurements: two processes joined by an
// invitation over a pipe pair, each answering from its watcher's handler,
// which runs on the IO thread as messages arrive.

VyroSystemThunks g_t = {};

// A committed message of `num_bytes`, every byte of it `tag`.
VyroMessageHandle NewMessage(uint32_t num_bytes, uint8_t tag) {
  return vyro::bench::NewMessage(g_t, num_bytes, tag);
}

// The state of one process's side of an invitation, read and written by
// its handler (on the IO thread) once the main thread has started a
// measurement.
struct Side {
  bool is_child = false;
  VyroHandle pipe = 0;
  VyroHandle watcher = 0;
  // The second process: 64 KiB messages to take before acknowledging.
  int sink_messages = 0;
  int sunk = 0;
  // This process: round trips still to make, and the event set when they
  // are made, an acknowledgement arrives or the peer goes.
  std::atomic<int> trips_left{0};
  HANDLE done = nullptr;
  std::atomic<bool> peer_gone{false};
};
// What one message asks of the side that reads it: a 128-byte message is
// answered (by the second process always, by this one while trips are
// left), a 64 KiB one and an 8-byte one with its handle (which it closes)
// counted by the second process, and a 1-byte one is the acknowledgement of
// a burst.
void OnMessage(Side* side, VyroMessageHandle message) {
  const bool is_child = side->is_child;
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle handles[1] = {};
  uint32_t num_handles = 1;
  vyro::bench::CheckResult(g_t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles,
                                              &num_handles),
                           "GetMessageData");
  g_t.DestroyMessage(message);
  if (num_handles == 1) g_t.Close(handles[0]);
  if (num_bytes == kSmallBytes) {
    if (is_child) {
      vyro::bench::CheckResult(g_t.WriteMessage(side->pipe, NewMessage(kSmallBytes, 1), nullptr),
                               "WriteMessage");
    } else if (side->trips_left.fetch_sub(1, std::memory_order_acq_rel) > 1) {
      vyro::bench::CheckResult(g_t.WriteMessage(side->pipe, NewMessage(kSmallBytes, 2), nullptr),
                               "WriteMessage");
    } else {
      ::SetEvent(side->done);
    }
  } else if ((num_bytes == kLargeBytes || num_bytes == kHandleMessageBytes) && is_child) {
    if (++side->sunk == side->sink_messages) {
      side->sunk = 0;
      vyro::bench::CheckResult(g_t.WriteMessage(side->pipe, NewMessage(1, 3), nullptr),
                               "WriteMessage");
    }
  } else if (num_bytes == 1 && !is_child) {
    ::SetEvent(side->done);
  }
}

// Reads what has arrived and arms the watcher again; when the peer is gone
// the done event is set.
void Drain(Side* side) {
  for (;;) {
    VyroMessageHandle message = 0;
    const VyroResult read = g_t.ReadMessage(side->pipe, nullptr, &message);
    if (read == kVyroResultOk) {
      OnMessage(side, message);
      continue;
    }
    if (read == kVyroResultShouldWait) {
      const VyroResult armed = g_t.ArmWatcher(side->watcher, nullptr, nullptr, nullptr);
      if (armed == kVyroResultOk) return;
      if (armed == kVyroResultFailedPrecondition) {
        VyroSignalsState state = {};
        g_t.QuerySignalsState(side->pipe, &state);
        if (state.satisfied_signals & kVyroSignalReadable) continue;
      }
    }
    side->peer_gone = true;
    ::SetEvent(side->done);
    return;
  }
}

void OnWatcherEvent(const VyroWatcherEvent* event) {
  if (event->result == kVyroResultCancelled) return;
  Drain(reinterpret_cast<Side*>(static_cast<uintptr_t>(event->context)));
}

// Watches the side's pipe for readability, the side itself the context.
void WatchPipe(Side* side) {
  side->done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  vyro::bench::Check(side->done != nullptr, "CreateEventW");
  vyro::bench::CheckResult(g_t.CreateWatcher(&OnWatcherEvent, nullptr, &side->watcher), "CreateWatcher");
  vyro::bench::CheckResult(g_t.AddWatch(side->watcher, side->pipe, kVyroSignalReadable,
                                        kVyroWatchConditionSignalsSatisfied,
                                        reinterpret_cast<uintptr_t>(side), nullptr),
                           "AddWatch");
}

// The second process of the library's measurements: joins this one's
// parent by the invitation over the inherited transport, then answers from
// its handler until the parent's end goes.
int RunVyroChild(const Options& options) {
  Side side;
  side.is_child = true;
  side.sink_messages = options.messages;
  side.pipe = vyro::bench::StartInvitedChild(&g_t, static_cast<uint64_t>(options.transport),
                                             kPipeName);
  WatchPipe(&side);
  Drain(&side);
  ::WaitForSingleObject(side.done, INFINITE);
  g_t.Close(side.watcher);
  g_t.Close(side.pipe);
  ::CloseHandle(side.done);
  vyro::bench::CheckResult(g_t.Shutdown(nullptr), "Shutdown");
  return 0;
}

// This process's end of an invitation to a new second process.
class VyroPeer {
 public:
  VyroPeer(const Options& options, bool pin) {
    std::wstring arguments = L"--child=vyro --messages=" + std::to_wstring(options.messages);
    if (pin) arguments += L" --pin";
    child_ = vyro::bench::InviteChild(g_t, arguments, kPipeName, &side_.pipe);
    WatchPipe(&side_);
    Drain(&side_);
  }
  VyroPeer(const VyroPeer&) = delete;
  VyroPeer& operator=(const VyroPeer&) = delete;
  // The pipe goes first: the second process sees its peer closed and ends.
  ~VyroPeer() {
    g_t.Close(side_.watcher);
    g_t.Close(side_.pipe);
    child_.reset();
    ::CloseHandle(side_.done);
  }

  // Microseconds per round trip, the replies written by the handlers.
  double RoundTrips(int count) {
    side_.trips_left = count;
    Stopwatch watch;
    vyro::bench::CheckResult(g_t.WriteMessage(side_.pipe, NewMessage(kSmallBytes, 2), nullptr),
                             "WriteMessage");
    WaitForDone();
    return watch.ElapsedNanoseconds() / count / 1000.0;
  }

  // MiB per second of `count` 64 KiB messages up to their acknowledgement.
  // Messages per second of `count` messages each carrying one wrapped
  // event, up to their acknowledgement.
  double HandleRate(int count) {
    Stopwatch watch;
    for (int i = 0; i < count; ++i) {
      HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
      vyro::bench::Check(event != nullptr, "CreateEventW");
      const VyroPlatformHandle record = {sizeof(record), kVyroPlatformHandleTypeWindowsHandle,
                                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event))};
      VyroHandle wrapped = 0;
      vyro::bench::CheckResult(g_t.WrapPlatformHandle(&record, nullptr, &wrapped),
                               "WrapPlatformHandle");
      vyro::bench::CheckResult(
          g_t.WriteMessage(side_.pipe,
                           vyro::bench::NewMessageWithHandle(g_t, kHandleMessageBytes, 5, wrapped),
                           nullptr),
          "WriteMessage");
    }
    WaitForDone();
    return count / (watch.ElapsedNanoseconds() * 1e-9);
  }

  double Throughput(int count) {
    Stopwatch watch;
    for (int i = 0; i < count; ++i) {
      vyro::bench::CheckResult(g_t.WriteMessage(side_.pipe, NewMessage(kLargeBytes, 4), nullptr),
                               "WriteMessage");
    }
    WaitForDone();
    const double seconds = watch.ElapsedNanoseconds() * 1e-9;
    return static_cast<double>(count) * kLargeBytes / (1024.0 * 1024.0) / seconds;
  }

 private:
  void WaitForDone() {
    if (::WaitForSingleObject(side_.done, 60000) != WAIT_OBJECT_0 || side_.peer_gone) {
      vyro::bench::Fail("the invited process's answer", 0);
    }
  }

  Side side_;
  std::unique_ptr<ChildProcess> child_;
};

int RunChild(const Options& options) {
  vyro::bench::StartChildWatchdog(static_cast<DWORD>(options.parent), 600);
  if (options.pin) vyro::bench::PinToOneCpu(true);
  if (options.child == "vyro") return RunVyroChild(options);
  std::unique_ptr<RawPipe> pipe(RawPipe::Open(Widen(options.pipe)));
  if (options.child == "echo") return RunEcho(pipe.get());
  if (options.child == "sink") return RunSink(pipe.get(), options.messages);
  if (options.child == "handle-sink") return RunHandleSink(pipe.get(), options.messages);
  std::fprintf(stderr, "unknown side: %s\n", options.child.c_str());
  return 2;
}

// A pipe whose other end is a new second process running `side`.
struct Peer {
  Peer(const char* side, const Options& options, bool pin,
       DWORD buffer_bytes = RawPipe::kBufferBytes) {
    const std::wstring name = vyro::bench::UniquePipeName(L"raw");
    pipe.reset(RawPipe::CreateServer(name, buffer_bytes));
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

// Microseconds per 128-byte round trip on the raw pipe.
double RawRoundTrips(Peer* peer, int count) {
  uint8_t buffer[kSmallBytes];
  std::memset(buffer, 0x42, sizeof(buffer));
  Stopwatch watch;
  for (int i = 0; i < count; ++i) {
    if (!peer->pipe->Write(buffer, sizeof(buffer)) || !peer->pipe->Read(buffer, sizeof(buffer))) {
      vyro::bench::Fail("the echo's pipe", ::GetLastError());
    }
  }
  return watch.ElapsedNanoseconds() / count / 1000.0;
}

// MiB per second of 64 KiB writes on the raw pipe up to the other side's
// acknowledgement.
double RawThroughput(Peer* peer, int count) {
  std::vector<uint8_t> buffer(kLargeBytes, 0x17);
  Stopwatch watch;
  for (int i = 0; i < count; ++i) {
    if (!peer->pipe->Write(buffer.data(), kLargeBytes)) {
      vyro::bench::Fail("the sink's pipe", ::GetLastError());
    }
  }
  uint8_t ack = 0;
  if (!peer->pipe->Read(&ack, 1)) vyro::bench::Fail("the sink's acknowledgement", 0);
  const double seconds = watch.ElapsedNanoseconds() * 1e-9;
  return static_cast<double>(count) * kLargeBytes / (1024.0 * 1024.0) / seconds;
}

// Messages per second of handle values duplicated into the other process
// and written on the raw pipe, up to the other side's acknowledgement.
double RawHandleRate(Peer* peer, int count) {
  Stopwatch watch;
  for (int i = 0; i < count; ++i) {
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE remote = nullptr;
    vyro::bench::Check(event != nullptr &&
                           ::DuplicateHandle(::GetCurrentProcess(), event, peer->child->process(),
                                             &remote, 0, FALSE,
                                             DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE),
                       "DuplicateHandle");
    const uint64_t value = reinterpret_cast<uintptr_t>(remote);
    if (!peer->pipe->Write(&value, sizeof(value))) {
      vyro::bench::Fail("the handle sink's pipe", ::GetLastError());
    }
  }
  uint8_t ack = 0;
  if (!peer->pipe->Read(&ack, 1)) vyro::bench::Fail("the handle sink's acknowledgement", 0);
  return count / (watch.ElapsedNanoseconds() * 1e-9);
}

// The figures of one configuration, one per round, and their ratios
// (library / raw) round by round.
struct Figures {
  std::vector<double> raw;
  std::vector<double> vyro;
  std::vector<double> ratio;
  void Add(double raw_figure, double vyro_figure) {
    raw.push_back(raw_figure);
    vyro.push_back(vyro_figure);
    ratio.push_back(vyro_figure / raw_figure);
  }
};

struct Results {
  Figures pinned_trips;
  Figures unpinned_trips;
  Figures throughput;
  // Raw: the 4 KiB buffers of the library's pipes.
  Figures small_buffer_throughput;
  Figures handles;
};

Results Measure(const Options& options) {
  Results results;
  {
    vyro::bench::PinToOneCpu(true);
    Peer raw("echo", options, true);
    VyroPeer vyro_peer(options, true);
    RawRoundTrips(&raw, 10);
    vyro_peer.RoundTrips(10);
    for (int r = 0; r < options.rounds; ++r) {
      const double raw_trip = RawRoundTrips(&raw, options.round_trips);
      results.pinned_trips.Add(raw_trip, vyro_peer.RoundTrips(options.round_trips));
    }
  }
  vyro::bench::PinToOneCpu(false);
  {
    Peer raw("echo", options, false);
    Peer sink("sink", options, false);
    Peer small_buffer_sink("sink", options, false, RawPipe::kChannelBufferBytes);
    Peer handle_sink("handle-sink", options, false);
    VyroPeer vyro_peer(options, false);
    RawRoundTrips(&raw, 10);
    vyro_peer.RoundTrips(10);
    RawThroughput(&sink, options.messages);
    RawThroughput(&small_buffer_sink, options.messages);
    vyro_peer.Throughput(options.messages);
    RawHandleRate(&handle_sink, options.messages);
    vyro_peer.HandleRate(options.messages);
    for (int r = 0; r < options.rounds; ++r) {
      const double raw_trip = RawRoundTrips(&raw, options.round_trips);
      results.unpinned_trips.Add(raw_trip, vyro_peer.RoundTrips(options.round_trips));
      const double raw_rate = RawThroughput(&sink, options.messages);
      const double small_buffer_rate = RawThroughput(&small_buffer_sink, options.messages);
      const double vyro_rate = vyro_peer.Throughput(options.messages);
      results.throughput.Add(raw_rate, vyro_rate);
      results.small_buffer_throughput.Add(small_buffer_rate, vyro_rate);
      const double raw_handles = RawHandleRate(&handle_sink, options.messages);
      results.handles.Add(raw_handles, vyro_peer.HandleRate(options.messages));
    }
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!options.child.empty()) return RunChild(options);
  g_t = vyro::bench::StartBroker(300);

  const Results results = Measure(options);
  vyro::bench::CheckResult(g_t.Shutdown(nullptr), "Shutdown");

  std::printf("two processes: %d round trips, %d messages of 64 KiB, %d rounds "
              "(median, spread = (max - min) / median)\n",
              options.round_trips, options.messages, options.rounds);
  using vyro::bench::PrintRatio;
  using vyro::bench::PrintRow;
  PrintRow("round trip 128 B, pinned: raw pipe", Summarize(results.pinned_trips.raw), "us/trip");
  PrintRow("round trip 128 B, pinned: invitation, IO thread",
           Summarize(results.pinned_trips.vyro), "us/trip");
  PrintRow("round trip 128 B, unpinned: raw pipe", Summarize(results.unpinned_trips.raw),
           "us/trip");
  PrintRow("round trip 128 B, unpinned: invitation, IO thread",
           Summarize(results.unpinned_trips.vyro), "us/trip");
  PrintRow("throughput 64 KiB: raw pipe", Summarize(results.throughput.raw), "MiB/s");
  PrintRow("throughput 64 KiB: raw pipe, 4 KiB buffers",
           Summarize(results.small_buffer_throughput.raw), "MiB/s");
  PrintRow("throughput 64 KiB: invitation", Summarize(results.throughput.vyro), "MiB/s");
  PrintRow("one handle a message: raw pipe, duplicated", Summarize(results.handles.raw), "msg/s");
  PrintRow("one handle a message: invitation, wrapped event", Summarize(results.handles.vyro),
           "msg/s");
  std::printf("ratios (library / raw pipe, round by round)\n");
  PrintRatio("round trip, pinned (target <= 1.3)", Summarize(results.pinned_trips.ratio));
  PrintRatio("round trip, unpinned (target <= 1.3)", Summarize(results.unpinned_trips.ratio));
  PrintRatio("throughput 64 KiB", Summarize(results.throughput.ratio));
  PrintRatio("throughput 64 KiB, raw with 4 KiB buffers",
             Summarize(results.small_buffer_throughput.ratio));
  PrintRatio("one handle a message", Summarize(results.handles.ratio));
  return 0;
}
