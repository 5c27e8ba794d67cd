// A stream of bytes between two processes, through a data pipe beside the
// platform's limit.
//
// - Raw: a ring of 4 MiB in shared memory, filled by this process in 1 MiB
//   transfers and drained by a second process (a copy of this program, with
//   a watchdog), each side waking the other through an auto-reset event
//   when it has moved a transfer.
// - Library: a data pipe of 4 MiB capacity whose consumer travels to a
//   second process inside a message on the message pipe of an invitation.
//   This process writes 1 MiB transfers from its main thread, waiting on a
//   watcher armed for writability when the pipe is full; the second
//   process drains it from its main thread, waiting on a watcher armed for
//   readability when the pipe is empty, and answers each burst with a
//   1-byte message. Each side's handler only sets the event its thread
//   waits on, so both sides wake as the raw ring's do: one event a wait,
//   with the library's IO thread left to its channel. Copy: WriteData and
//   ReadData. Two-phase: BeginWriteData/EndWriteData and
//   BeginReadData/EndReadData, each side copying between its buffer and
//   the pipe's as the raw ring's sides do.
//
// Each figure is bytes per second from the first transfer to the other
// side's having drained the last. The three are measured in turn, round by
// round, each ratio taken round by round.
//
// Usage: data_pipe_bench [--smoke] [--transfers=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, the ratios last.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vyro/bench/host_bench_support.h"
#include "vyro/public/c/vyro_system.h"

namespace {

using vyro::bench::Check;
using vyro::bench::ChildProcess;
using vyro::bench::ParseCount;
using vyro::bench::ParseText;
using vyro::bench::Stopwatch;
using vyro::bench::Summarize;

constexpr uint64_t kTransferBytes = 1024 * 1024;
constexpr uint64_t kRingBytes = 4 * kTransferBytes;
// The transfers of the burst that warms each side up before the rounds.
constexpr int kWarmUpTransfers = 4;
// The name of the message pipe the invitation carries.
constexpr char kPipeName[] = "bench";

struct Options : vyro::bench::SecondProcessOptions {
  int transfers = 256;
  int rounds = 5;
  // The raw ring's name, in the second process.
  std::string name;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->transfers = 16;
      options->rounds = 2;
    } else if (!ParseCount(argument, "--transfers=", &options->transfers) &&
               !ParseCount(argument, "--rounds=", &options->rounds) &&
               !ParseText(argument, "--name=", &options->name) &&
               !vyro::bench::ParseSecondProcessOption(argument, options)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// The head of the shared section; the ring follows it. Counts are of bytes
// since the start, so that the ring's position is the count modulo its size
// (a whole number of transfers, so no transfer wraps).
struct RingHeader {
  alignas(64) std::atomic<uint64_t> produced;
  alignas(64) std::atomic<uint64_t> consumed;
  alignas(64) std::atomic<uint32_t> stop;
};
constexpr uint64_t kRingOffset = 4096;
static_assert(sizeof(RingHeader) <= kRingOffset, "the header fits before the ring");

// The section and the two events, made by the first side and opened by
// name by the second.
class SharedRing {
 public:
  SharedRing(const std::wstring& name, bool create) {
    const std::wstring section = name + L"-section";
    const std::wstring data = name + L"-data";
    const std::wstring space = name + L"-space";
    if (create) {
      mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(kRingOffset + kRingBytes),
                                      section.c_str());
      data_ = ::CreateEventW(nullptr, FALSE, FALSE, data.c_str());
      space_ = ::CreateEventW(nullptr, FALSE, FALSE, space.c_str());
    } else {
      mapping_ = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, section.c_str());
      data_ = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, data.c_str());
      space_ = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, space.c_str());
    }
    Check(mapping_ && data_ && space_, "the ring's section and events");
    view_ = static_cast<uint8_t*>(::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    Check(view_ != nullptr, "MapViewOfFile");
    // A new section is zero-filled, which is what the atomics start at.
    header_ = reinterpret_cast<RingHeader*>(view_);
  }
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;
  ~SharedRing() {
    ::UnmapViewOfFile(view_);
    ::CloseHandle(mapping_);
    ::CloseHandle(data_);
    ::CloseHandle(space_);
  }

  RingHeader* header() { return header_; }
  uint8_t* At(uint64_t count) { return view_ + kRingOffset + count % kRingBytes; }
  HANDLE data() const { return data_; }
  HANDLE space() const { return space_; }

 private:
  HANDLE mapping_ = nullptr;
  HANDLE data_ = nullptr;
  HANDLE space_ = nullptr;
  uint8_t* view_ = nullptr;
  RingHeader* header_ = nullptr;
};

// The second process: drains transfers into a buffer of its own until told
// to stop.
int RunDrain(const Options& options) {
  vyro::bench::StartChildWatchdog(static_cast<DWORD>(options.parent), 600);
  std::wstring name(options.name.begin(), options.name.end());
  SharedRing ring(name, false);
  RingHeader* header = ring.header();
  std::vector<uint8_t> sink(kTransferBytes);
  uint64_t consumed = header->consumed.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t produced = header->produced.load(std::memory_order_acquire);
    if (produced - consumed >= kTransferBytes) {
      std::memcpy(sink.data(), ring.At(consumed), kTransferBytes);
      consumed += kTransferBytes;
      header->consumed.store(consumed, std::memory_order_release);
      ::SetEvent(ring.space());
      continue;
    }
    if (header->stop.load(std::memory_order_acquire)) return 0;
    ::WaitForSingleObject(ring.data(), INFINITE);
  }
}

// MiB per second of `transfers` through the ring, drained by the second
// process.
double RingBurst(SharedRing* ring, const std::vector<uint8_t>& source, int transfers) {
  RingHeader* header = ring->header();
  uint64_t produced = header->produced.load(std::memory_order_relaxed);
  Stopwatch watch;
  for (int i = 0; i < transfers; ++i) {
    while (produced + kTransferBytes - header->consumed.load(std::memory_order_acquire) >
           kRingBytes) {
      ::WaitForSingleObject(ring->space(), INFINITE);
    }
    std::memcpy(ring->At(produced), source.data(), kTransferBytes);
    produced += kTransferBytes;
    header->produced.store(produced, std::memory_order_release);
    ::SetEvent(ring->data());
  }
  while (header->consumed.load(std::memory_order_acquire) != produced) {
    ::WaitForSingleObject(ring->space(), INFINITE);
  }
  const double seconds = watch.ElapsedNanoseconds() * 1e-9;
  return static_cast<double>(transfers) * kTransferBytes / (1024.0 * 1024.0) / seconds;
}

// The ring and its second process, which drains it until the ring is
// told to stop.
class RingPeer {
 public:
  RingPeer()
      : name_(L"Local\\vyro-bench-ring-" + std::to_wstring(::GetCurrentProcessId())),
        ring_(name_, true),
        drain_(std::make_unique<ChildProcess>(L"--child=drain --name=" + name_)) {}
  RingPeer(const RingPeer&) = delete;
  RingPeer& operator=(const RingPeer&) = delete;
  ~RingPeer() {
    ring_.header()->stop.store(1, std::memory_order_release);
    ::SetEvent(ring_.data());
    drain_.reset();
  }

  double Burst(const std::vector<uint8_t>& source, int transfers) {
    return RingBurst(&ring_, source, transfers);
  }

 private:
  std::wstring name_;
  SharedRing ring_;
  std::unique_ptr<ChildProcess> drain_;
};

// The library's side: two processes joined by an invitation.

VyroSystemThunks g_t = {};

// How the second process reads a burst, and how this one writes it: the
// bursts alternate, copy first, the warm-up bursts included.
enum class Mode { kCopy, kTwoPhase };

Mode ModeOfBurst(int burst) { return burst % 2 == 0 ? Mode::kCopy : Mode::kTwoPhase; }

// The second process: its consumer, the message pipe it answers on and the
// bursts it expects (two warm-up bursts, then ones of `transfers`), all
// touched only by its main thread; the watcher's handler sets `readable`.
struct Drainer {
  VyroHandle pipe = 0;
  VyroHandle consumer = 0;
  VyroHandle watcher = 0;
  int transfers = 0;
  int burst = 0;
  uint64_t burst_left = 0;
  std::vector<uint8_t> sink;
  HANDLE readable = nullptr;

  uint64_t BurstBytes(int index) const {
    return static_cast<uint64_t>(index < 2 ? kWarmUpTransfers : transfers) * kTransferBytes;
  }

  // Counts `num_bytes` taken from the pipe; at the end of a burst answers
  // it and moves to the next.
  void Took(uint32_t num_bytes) {
    burst_left -= num_bytes;
    if (burst_left != 0) return;
    vyro::bench::CheckResult(g_t.WriteMessage(pipe, vyro::bench::NewMessage(g_t, 1, 7), nullptr),
                             "WriteMessage");
    burst_left = BurstBytes(++burst);
  }

  // Takes what the pipe holds, waiting for the watcher whenever it is
  // empty, until the producer has gone and the pipe is empty.
  void Run() {
    for (;;) {
      VyroResult result;
      if (ModeOfBurst(burst) == Mode::kCopy) {
        uint32_t num_bytes = static_cast<uint32_t>(std::min<uint64_t>(burst_left, kTransferBytes));
        result = g_t.ReadData(consumer, nullptr, sink.data(), &num_bytes);
        if (result == kVyroResultOk) {
          Took(num_bytes);
          continue;
        }
      } else {
        const void* buffer = nullptr;
        uint32_t available = 0;
        result = g_t.BeginReadData(consumer, nullptr, &buffer, &available);
        if (result == kVyroResultOk) {
          const uint32_t num_bytes = static_cast<uint32_t>(
              std::min<uint64_t>(std::min<uint64_t>(available, burst_left), kTransferBytes));
          std::memcpy(sink.data(), buffer, num_bytes);
          vyro::bench::CheckResult(g_t.EndReadData(consumer, num_bytes, nullptr), "EndReadData");
          Took(num_bytes);
          continue;
        }
      }
      if (result != kVyroResultShouldWait) return;
      // When the pipe is readable already (or can never be again), the
      // next read says which.
      const VyroResult armed = g_t.ArmWatcher(watcher, nullptr, nullptr, nullptr);
      if (armed == kVyroResultFailedPrecondition) continue;
      vyro::bench::CheckResult(armed, "ArmWatcher");
      if (::WaitForSingleObject(readable, 60000) != WAIT_OBJECT_0) {
        vyro::bench::Fail("the consumer's readability", 0);
      }
    }
  }
};
Drainer* g_drainer = nullptr;

void OnDrainerEvent(const VyroWatcherEvent* event) {
  if (event->result == kVyroResultCancelled) return;
  ::SetEvent(g_drainer->readable);
}

// The second process's first message: the consumer, the one handle it
// carries.
struct Arrival {
  VyroHandle pipe = 0;
  VyroHandle watcher = 0;
  VyroHandle consumer = 0;
  HANDLE arrived = nullptr;
};
Arrival* g_arrival = nullptr;

void OnArrivalEvent(const VyroWatcherEvent* event) {
  if (event->result == kVyroResultCancelled) return;
  Arrival* arrival = g_arrival;
  VyroMessageHandle message = 0;
  if (g_t.ReadMessage(arrival->pipe, nullptr, &message) == kVyroResultOk) {
    void* buffer = nullptr;
    uint32_t num_bytes = 0;
    VyroHandle handles[1] = {};
    uint32_t num_handles = 1;
    vyro::bench::CheckResult(g_t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles,
                                                &num_handles),
                             "GetMessageData");
    g_t.DestroyMessage(message);
    if (num_handles == 1) arrival->consumer = handles[0];
  }
  ::SetEvent(arrival->arrived);
}

int RunVyroDrain(const Options& options) {
  vyro::bench::StartChildWatchdog(static_cast<DWORD>(options.parent), 600);
  Arrival arrival;
  arrival.pipe = vyro::bench::StartInvitedChild(&g_t, static_cast<uint64_t>(options.transport),
                                                kPipeName);
  arrival.arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check(arrival.arrived != nullptr, "CreateEventW");
  g_arrival = &arrival;
  vyro::bench::CheckResult(g_t.CreateWatcher(&OnArrivalEvent, nullptr, &arrival.watcher),
                           "CreateWatcher");
  vyro::bench::CheckResult(g_t.AddWatch(arrival.watcher, arrival.pipe, kVyroSignalReadable,
                                        kVyroWatchConditionSignalsSatisfied, 0, nullptr),
                           "AddWatch");
  const VyroResult armed = g_t.ArmWatcher(arrival.watcher, nullptr, nullptr, nullptr);
  if (armed == kVyroResultFailedPrecondition) {
    VyroWatcherEvent event = {};
    OnArrivalEvent(&event);
  } else {
    vyro::bench::CheckResult(armed, "ArmWatcher");
  }
  ::WaitForSingleObject(arrival.arrived, INFINITE);
  g_t.Close(arrival.watcher);
  if (arrival.consumer == 0) vyro::bench::Fail("the consumer's arrival", 0);

  Drainer drainer;
  drainer.pipe = arrival.pipe;
  drainer.consumer = arrival.consumer;
  drainer.transfers = options.transfers;
  drainer.burst_left = drainer.BurstBytes(0);
  drainer.sink.resize(kTransferBytes);
  drainer.readable = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check(drainer.readable != nullptr, "CreateEventW");
  g_drainer = &drainer;
  vyro::bench::CheckResult(g_t.CreateWatcher(&OnDrainerEvent, nullptr, &drainer.watcher),
                           "CreateWatcher");
  vyro::bench::CheckResult(g_t.AddWatch(drainer.watcher, drainer.consumer, kVyroSignalReadable,
                                        kVyroWatchConditionSignalsSatisfied, 0, nullptr),
                           "AddWatch");
  drainer.Run();
  g_t.Close(drainer.watcher);
  g_t.Close(drainer.consumer);
  g_t.Close(drainer.pipe);
  ::CloseHandle(drainer.readable);
  ::CloseHandle(arrival.arrived);
  vyro::bench::CheckResult(g_t.Shutdown(nullptr), "Shutdown");
  return 0;
}

// This process's side: the producer, written from the main thread, and the
// message pipe the answers come on. One watcher sets `writable` when the
// producer may be written again; another sets `answered` when an answer
// arrives or the second process goes.
class DataPipePeer {
 public:
  explicit DataPipePeer(const Options& options) {
    writable_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    answered_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Check(writable_ && answered_, "CreateEventW");
    child_ = vyro::bench::InviteChild(
        g_t, L"--child=vyro --transfers=" + std::to_wstring(options.transfers), kPipeName, &pipe_);

    const VyroCreateDataPipeOptions create = {sizeof(create), 0, 1,
                                              static_cast<uint32_t>(kRingBytes)};
    VyroHandle consumer = 0;
    vyro::bench::CheckResult(g_t.CreateDataPipe(&create, &producer_, &consumer),
                             "CreateDataPipe");
    vyro::bench::CheckResult(
        g_t.WriteMessage(pipe_, vyro::bench::NewMessageWithHandle(g_t, 8, 0, consumer), nullptr),
        "WriteMessage");

    vyro::bench::CheckResult(
        g_t.CreateWatcher(&OnProducerEvent, nullptr, &producer_watcher_), "CreateWatcher");
    vyro::bench::CheckResult(
        g_t.AddWatch(producer_watcher_, producer_, kVyroSignalWritable,
                     kVyroWatchConditionSignalsSatisfied, reinterpret_cast<uintptr_t>(this),
                     nullptr),
        "AddWatch");
    vyro::bench::CheckResult(g_t.CreateWatcher(&OnPipeEvent, nullptr, &pipe_watcher_),
                             "CreateWatcher");
    vyro::bench::CheckResult(
        g_t.AddWatch(pipe_watcher_, pipe_, kVyroSignalReadable,
                     kVyroWatchConditionSignalsSatisfied, reinterpret_cast<uintptr_t>(this),
                     nullptr),
        "AddWatch");
    DrainAnswers();
  }
  DataPipePeer(const DataPipePeer&) = delete;
  DataPipePeer& operator=(const DataPipePeer&) = delete;
  // The producer and the pipe go first: the second process sees its peer
  // closed and ends.
  ~DataPipePeer() {
    g_t.Close(producer_watcher_);
    g_t.Close(pipe_watcher_);
    g_t.Close(producer_);
    g_t.Close(pipe_);
    child_.reset();
    ::CloseHandle(writable_);
    ::CloseHandle(answered_);
  }

  // MiB per second of `transfers` of 1 MiB, written as the next burst's
  // mode asks (bursts alternate, copy first), up to the answer.
  double Burst(const std::vector<uint8_t>& source, int transfers) {
    const Mode mode = ModeOfBurst(burst_++);
    Stopwatch watch;
    for (int i = 0; i < transfers; ++i) {
      uint32_t done = 0;
      while (done < kTransferBytes) {
        const uint32_t left = static_cast<uint32_t>(kTransferBytes) - done;
        VyroResult result;
        if (mode == Mode::kCopy) {
          uint32_t num_bytes = left;
          result = g_t.WriteData(producer_, source.data() + done, &num_bytes, nullptr);
          if (result == kVyroResultOk) done += num_bytes;
        } else {
          void* buffer = nullptr;
          uint32_t available = 0;
          result = g_t.BeginWriteData(producer_, nullptr, &buffer, &available);
          if (result == kVyroResultOk) {
            const uint32_t num_bytes = std::min(available, left);
            std::memcpy(buffer, source.data() + done, num_bytes);
            vyro::bench::CheckResult(g_t.EndWriteData(producer_, num_bytes, nullptr),
                                     "EndWriteData");
            done += num_bytes;
          }
        }
        if (result == kVyroResultShouldWait) {
          WaitForWritable();
        } else if (result != kVyroResultOk) {
          vyro::bench::Fail(mode == Mode::kCopy ? "WriteData" : "BeginWriteData", result);
        }
      }
    }
    if (::WaitForSingleObject(answered_, 60000) != WAIT_OBJECT_0 || peer_gone_) {
      vyro::bench::Fail("the invited process's answer", 0);
    }
    const double seconds = watch.ElapsedNanoseconds() * 1e-9;
    return static_cast<double>(transfers) * kTransferBytes / (1024.0 * 1024.0) / seconds;
  }

 private:
  static void OnProducerEvent(const VyroWatcherEvent* event) {
    if (event->result == kVyroResultCancelled) return;
    ::SetEvent(reinterpret_cast<DataPipePeer*>(static_cast<uintptr_t>(event->context))->writable_);
  }

  static void OnPipeEvent(const VyroWatcherEvent* event) {
    if (event->result == kVyroResultCancelled) return;
    reinterpret_cast<DataPipePeer*>(static_cast<uintptr_t>(event->context))->DrainAnswers();
  }

  // Waits for the watcher to find the producer writable; when it already
  // is (or can no longer be), the next write says which.
  void WaitForWritable() {
    const VyroResult armed = g_t.ArmWatcher(producer_watcher_, nullptr, nullptr, nullptr);
    if (armed == kVyroResultFailedPrecondition) return;
    vyro::bench::CheckResult(armed, "ArmWatcher");
    if (::WaitForSingleObject(writable_, 60000) != WAIT_OBJECT_0) {
      vyro::bench::Fail("the producer's writability", 0);
    }
  }

  // Reads the answers that have arrived and arms the watcher again; when
  // the second process is gone the answered event is set.
  void DrainAnswers() {
    for (;;) {
      VyroMessageHandle message = 0;
      const VyroResult read = g_t.ReadMessage(pipe_, nullptr, &message);
      if (read == kVyroResultOk) {
        g_t.DestroyMessage(message);
        ::SetEvent(answered_);
        continue;
      }
      if (read == kVyroResultShouldWait) {
        const VyroResult armed = g_t.ArmWatcher(pipe_watcher_, nullptr, nullptr, nullptr);
        if (armed == kVyroResultOk) return;
        if (armed == kVyroResultFailedPrecondition) {
          VyroSignalsState state = {};
          g_t.QuerySignalsState(pipe_, &state);
          if (state.satisfied_signals & kVyroSignalReadable) continue;
        }
      }
      peer_gone_ = true;
      ::SetEvent(answered_);
      return;
    }
  }

  VyroHandle pipe_ = 0;
  VyroHandle producer_ = 0;
  VyroHandle producer_watcher_ = 0;
  VyroHandle pipe_watcher_ = 0;
  HANDLE writable_ = nullptr;
  HANDLE answered_ = nullptr;
  std::atomic<bool> peer_gone_{false};
  int burst_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The figures of the three, one per round, and the library's ratios to
// the ring round by round.
struct Results {
  std::vector<double> ring;
  std::vector<double> copy;
  std::vector<double> two_phase;
  std::vector<double> copy_ratio;
  std::vector<double> two_phase_ratio;
};

Results Measure(const Options& options) {
  Results results;
  std::vector<uint8_t> source(kTransferBytes, 0x6B);
  RingPeer ring;
  DataPipePeer data_pipe(options);
  ring.Burst(source, kWarmUpTransfers);
  data_pipe.Burst(source, kWarmUpTransfers);
  data_pipe.Burst(source, kWarmUpTransfers);
  for (int r = 0; r < options.rounds; ++r) {
    const double raw = ring.Burst(source, options.transfers);
    const double copy = data_pipe.Burst(source, options.transfers);
    const double two_phase = data_pipe.Burst(source, options.transfers);
    results.ring.push_back(raw);
    results.copy.push_back(copy);
    results.two_phase.push_back(two_phase);
    results.copy_ratio.push_back(copy / raw);
    results.two_phase_ratio.push_back(two_phase / raw);
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (options.child == "drain") return RunDrain(options);
  if (options.child == "vyro") return RunVyroDrain(options);
  if (!options.child.empty()) return 2;
  g_t = vyro::bench::StartBroker(300);

  const Results results = Measure(options);
  vyro::bench::CheckResult(g_t.Shutdown(nullptr), "Shutdown");

  std::printf("a byte stream between two processes: %d transfers of 1 MiB through 4 MiB, "
              "%d rounds (median, spread = (max - min) / median)\n",
              options.transfers, options.rounds);
  using vyro::bench::PrintRatio;
  using vyro::bench::PrintRow;
  PrintRow("raw shared-memory ring with events", Summarize(results.ring), "MiB/s");
  PrintRow("data pipe, copy, invitation, watchers", Summarize(results.copy), "MiB/s");
  PrintRow("data pipe, two-phase, invitation, watchers", Summarize(results.two_phase), "MiB/s");
  std::printf("ratios (data pipe / raw ring, round by round)\n");
  PrintRatio("copy (target >= 0.6)", Summarize(results.copy_ratio));
  PrintRatio("two-phase (target >= 0.6)", Summarize(results.two_phase_ratio));
  return 0;
}
