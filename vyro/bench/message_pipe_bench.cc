// What a message pipe within one process costs through the API, beside the
// platform's own floor for the same work, measured in the same run.
//
// - Write-then-read: one thread creates a 128-byte message, writes it to
//   one end of a pipe, reads it from the other end and destroys it; the
//   figure is the time of one such operation. The floor is the same 128
//   bytes copied into a heap block, pushed on a queue under a lock,
//   popped, copied out and freed.
// - Watcher-driven ping-pong: two threads each hold one end; each waits
//   for its end to become readable through a watcher (whose handler sets
//   the thread's event), reads the 128-byte message and writes one back.
//   The figure is one round trip. The floor is two threads passing the
//   turn through two auto-reset events, the cross-thread wake-up that the
//   pipe's round trip cannot avoid.
//
// Usage: message_pipe_bench [--smoke] [--operations=N] [--round-trips=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, each ratio taken round by
//   round, the ratios last.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "vyro/bench/host_bench_support.h"
#include "vyro/public/c/vyro_system.h"

namespace {

using vyro::bench::Check;
using vyro::bench::CheckResult;
using vyro::bench::ParseCount;
using vyro::bench::Stopwatch;
using vyro::bench::Summarize;

constexpr uint32_t kMessageBytes = 128;

struct Options {
  int operations = 20000;
  int round_trips = 1000;
  int rounds = 5;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->operations = 200;
      options->round_trips = 20;
      options->rounds = 2;
    } else if (!ParseCount(argument, "--operations=", &options->operations) &&
               !ParseCount(argument, "--round-trips=", &options->round_trips) &&
               !ParseCount(argument, "--rounds=", &options->rounds)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

VyroSystemThunks g_t = {};

// A committed message of kMessageBytes copied from `payload`.
VyroMessageHandle NewMessage(const uint8_t* payload) {
  VyroMessageHandle message = 0;
  CheckResult(g_t.CreateMessage(nullptr, &message), "CreateMessage");
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  CheckResult(g_t.AppendMessageData(message, kMessageBytes, nullptr, 0, &commit, &buffer, nullptr),
              "AppendMessageData");
  std::memcpy(buffer, payload, kMessageBytes);
  return message;
}

// Copies the payload of `message` to `out` and destroys it.
void ConsumeMessage(VyroMessageHandle message, uint8_t* out) {
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  CheckResult(g_t.GetMessageData(message, nullptr, &buffer, &num_bytes, nullptr, nullptr),
              "GetMessageData");
  if (num_bytes != kMessageBytes) vyro::bench::Fail("message size", num_bytes);
  std::memcpy(out, buffer, num_bytes);
  CheckResult(g_t.DestroyMessage(message), "DestroyMessage");
}

// Nanoseconds per write-then-read through the API.
double ApiWriteThenRead(VyroHandle a, VyroHandle b, int operations) {
  uint8_t payload[kMessageBytes];
  uint8_t received[kMessageBytes] = {};
  std::memset(payload, 0x5A, sizeof(payload));
  Stopwatch watch;
  for (int i = 0; i < operations; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    CheckResult(g_t.WriteMessage(a, NewMessage(payload), nullptr), "WriteMessage");
    VyroMessageHandle message = 0;
    CheckResult(g_t.ReadMessage(b, nullptr, &message), "ReadMessage");
    ConsumeMessage(message, received);
  }
  const double ns = watch.ElapsedNanoseconds() / operations;
  if (received[0] != static_cast<uint8_t>(operations - 1)) vyro::bench::Fail("payload", 0);
  return ns;
}

// The floor: a heap block on a locked queue and back.
double RawWriteThenRead(int operations) {
  SRWLOCK lock = SRWLOCK_INIT;
  std::deque<uint8_t*> queue;
  uint8_t payload[kMessageBytes];
  uint8_t received[kMessageBytes] = {};
  std::memset(payload, 0x5A, sizeof(payload));
  Stopwatch watch;
  for (int i = 0; i < operations; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    auto* block = static_cast<uint8_t*>(std::malloc(kMessageBytes));
    std::memcpy(block, payload, kMessageBytes);
    ::AcquireSRWLockExclusive(&lock);
    queue.push_back(block);
    ::ReleaseSRWLockExclusive(&lock);
    ::AcquireSRWLockExclusive(&lock);
    uint8_t* popped = queue.front();
    queue.pop_front();
    ::ReleaseSRWLockExclusive(&lock);
    std::memcpy(received, popped, kMessageBytes);
    std::free(popped);
  }
  const double ns = watch.ElapsedNanoseconds() / operations;
  if (received[0] != static_cast<uint8_t>(operations - 1)) vyro::bench::Fail("payload", 1);
  return ns;
}

// A watched pipe end: the watcher's handler sets `ready` when the end
// becomes readable (or can no longer become so).
struct WatchedEnd {
  VyroHandle pipe = 0;
  VyroHandle watcher = 0;
  HANDLE ready = nullptr;
};

void SetReadyEvent(const VyroWatcherEvent* event) {
  if (event->result == kVyroResultCancelled) return;
  ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event->context)));
}

WatchedEnd Watch(VyroHandle pipe) {
  WatchedEnd end;
  end.pipe = pipe;
  end.ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check(end.ready != nullptr, "CreateEventW");
  CheckResult(g_t.CreateWatcher(&SetReadyEvent, nullptr, &end.watcher), "CreateWatcher");
  CheckResult(g_t.AddWatch(end.watcher, pipe, kVyroSignalReadable,
                           kVyroWatchConditionSignalsSatisfied,
                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(end.ready)), nullptr),
              "AddWatch");
  return end;
}

void Unwatch(WatchedEnd* end) {
  CheckResult(g_t.Close(end->watcher), "Close(watcher)");
  ::CloseHandle(end->ready);
}

// The next message on the end, waiting through its watcher when there is
// none yet.
VyroMessageHandle ReadWhenReady(const WatchedEnd& end) {
  for (;;) {
    VyroMessageHandle message = 0;
    const VyroResult result = g_t.ReadMessage(end.pipe, nullptr, &message);
    if (result == kVyroResultOk) return message;
    if (result != kVyroResultShouldWait) vyro::bench::Fail("ReadMessage", result);
    uint32_t num_ready = 1;
    VyroWatcherEvent ready_event = {sizeof(ready_event)};
    const VyroResult armed = g_t.ArmWatcher(end.watcher, nullptr, &num_ready, &ready_event);
    if (armed == kVyroResultOk) {
      ::WaitForSingleObject(end.ready, INFINITE);
    } else if (armed != kVyroResultFailedPrecondition) {
      vyro::bench::Fail("ArmWatcher", armed);
    }
  }
}

struct PingPongPeer {
  WatchedEnd end;
  int round_trips = 0;
};

DWORD WINAPI ApiEcho(void* argument) {
  auto* peer = static_cast<PingPongPeer*>(argument);
  uint8_t payload[kMessageBytes];
  for (int i = 0; i < peer->round_trips; ++i) {
    ConsumeMessage(ReadWhenReady(peer->end), payload);
    CheckResult(g_t.WriteMessage(peer->end.pipe, NewMessage(payload), nullptr), "WriteMessage");
  }
  return 0;
}

// Nanoseconds per round trip between this thread and an echoing thread,
// each woken by its watcher.
double ApiPingPong(VyroHandle a, VyroHandle b, int round_trips) {
  WatchedEnd near_end = Watch(a);
  PingPongPeer peer{Watch(b), round_trips};
  HANDLE thread = ::CreateThread(nullptr, 0, &ApiEcho, &peer, 0, nullptr);
  Check(thread != nullptr, "CreateThread");
  uint8_t payload[kMessageBytes];
  std::memset(payload, 0x3C, sizeof(payload));
  Stopwatch watch;
  for (int i = 0; i < round_trips; ++i) {
    CheckResult(g_t.WriteMessage(a, NewMessage(payload), nullptr), "WriteMessage");
    ConsumeMessage(ReadWhenReady(near_end), payload);
  }
  const double ns = watch.ElapsedNanoseconds() / round_trips;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  Unwatch(&near_end);
  Unwatch(&peer.end);
  return ns;
}

struct RawPeer {
  HANDLE to_peer;
  HANDLE to_caller;
  int round_trips;
};

DWORD WINAPI RawEcho(void* argument) {
  auto* peer = static_cast<RawPeer*>(argument);
  for (int i = 0; i < peer->round_trips; ++i) {
    ::WaitForSingleObject(peer->to_peer, INFINITE);
    ::SetEvent(peer->to_caller);
  }
  return 0;
}

// The floor: the turn passed between two threads through two events.
double RawPingPong(int round_trips) {
  RawPeer peer{::CreateEventW(nullptr, FALSE, FALSE, nullptr),
               ::CreateEventW(nullptr, FALSE, FALSE, nullptr), round_trips};
  Check(peer.to_peer && peer.to_caller, "CreateEventW");
  HANDLE thread = ::CreateThread(nullptr, 0, &RawEcho, &peer, 0, nullptr);
  Check(thread != nullptr, "CreateThread");
  Stopwatch watch;
  for (int i = 0; i < round_trips; ++i) {
    ::SetEvent(peer.to_peer);
    ::WaitForSingleObject(peer.to_caller, INFINITE);
  }
  const double ns = watch.ElapsedNanoseconds() / round_trips;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  ::CloseHandle(peer.to_peer);
  ::CloseHandle(peer.to_caller);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  vyro::bench::StartWatchdog(300);
  g_t = vyro::bench::LoadThunks();
  CheckResult(g_t.Initialize(nullptr), "Initialize");
  VyroHandle a = 0, b = 0;
  CheckResult(g_t.CreateMessagePipe(nullptr, &a, &b), "CreateMessagePipe");

  // Warm both roads up before the first round.
  ApiWriteThenRead(a, b, 100);
  RawWriteThenRead(100);
  ApiPingPong(a, b, 10);
  RawPingPong(10);

  std::vector<double> api_ops, raw_ops, op_ratios, api_trips, raw_trips, trip_ratios;
  for (int r = 0; r < options.rounds; ++r) {
    const double api_op = ApiWriteThenRead(a, b, options.operations);
    const double raw_op = RawWriteThenRead(options.operations);
    const double api_trip = ApiPingPong(a, b, options.round_trips);
    const double raw_trip = RawPingPong(options.round_trips);
    api_ops.push_back(api_op / 1000.0);
    raw_ops.push_back(raw_op / 1000.0);
    op_ratios.push_back(api_op / raw_op);
    api_trips.push_back(api_trip / 1000.0);
    raw_trips.push_back(raw_trip / 1000.0);
    trip_ratios.push_back(api_trip / raw_trip);
  }
  CheckResult(g_t.Close(a), "Close");
  CheckResult(g_t.Close(b), "Close");
  CheckResult(g_t.Shutdown(nullptr), "Shutdown");

  std::printf("message pipes in one process: %d operations, %d round trips, %d rounds "
              "(median, spread = (max - min) / median)\n",
              options.operations, options.round_trips, options.rounds);
  vyro::bench::PrintRow("write-then-read 128 B, API", Summarize(api_ops), "us/op");
  vyro::bench::PrintRow("write-then-read 128 B, locked heap queue", Summarize(raw_ops), "us/op");
  vyro::bench::PrintRow("watcher ping-pong 128 B, API", Summarize(api_trips), "us/trip");
  vyro::bench::PrintRow("ping-pong, two events between threads", Summarize(raw_trips),
                        "us/trip");
  std::printf("ratios (API / platform, round by round)\n");
  vyro::bench::PrintRatio("write-then-read", Summarize(op_ratios));
  vyro::bench::PrintRatio("watcher ping-pong", Summarize(trip_ratios));
  return 0;
}
