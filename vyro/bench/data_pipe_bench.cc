// The platform's limit for a stream of bytes between two processes: a ring
// of 4 MiB in shared memory, filled by this process in 1 MiB transfers and
// drained by a second process (a copy of this program, with a watchdog),
// each side waking the other through an auto-reset event when it has moved
// a transfer. The figure is bytes per second from the first transfer to the
// other side's having drained the last. A data pipe of the same capacity
// moving the same transfers is measured against it.
//
// Usage: data_pipe_bench [--smoke] [--transfers=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, the ratios last.
#include <windows.h>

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

namespace {

using vyro::bench::Check;
using vyro::bench::ChildProcess;
using vyro::bench::ParseCount;
using vyro::bench::ParseText;
using vyro::bench::Stopwatch;
using vyro::bench::Summarize;

constexpr uint64_t kTransferBytes = 1024 * 1024;
constexpr uint64_t kRingBytes = 4 * kTransferBytes;

struct Options {
  int transfers = 256;
  int rounds = 5;
  std::string child;
  std::string name;
  int parent = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->transfers = 16;
      options->rounds = 2;
    } else if (!ParseCount(argument, "--transfers=", &options->transfers) &&
               !ParseCount(argument, "--rounds=", &options->rounds) &&
               !ParseCount(argument, "--parent=", &options->parent) &&
               !ParseText(argument, "--child=", &options->child) &&
               !ParseText(argument, "--name=", &options->name)) {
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

std::vector<double> RawRing(const Options& options) {
  const std::wstring name = L"Local\\vyro-bench-ring-" +
                            std::to_wstring(::GetCurrentProcessId());
  SharedRing ring(name, true);
  std::vector<double> figures;
  {
    ChildProcess drain(L"--child=drain --name=" + name);
    std::vector<uint8_t> source(kTransferBytes, 0x6B);
    RingBurst(&ring, source, 4);
    for (int r = 0; r < options.rounds; ++r) {
      figures.push_back(RingBurst(&ring, source, options.transfers));
    }
    ring.header()->stop.store(1, std::memory_order_release);
    ::SetEvent(ring.data());
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (options.child == "drain") return RunDrain(options);
  if (!options.child.empty()) return 2;
  vyro::bench::StartWatchdog(300);

  const std::vector<double> ring = RawRing(options);
  std::printf("a byte stream between two processes: %d transfers of 1 MiB through 4 MiB, "
              "%d rounds (median, spread = (max - min) / median)\n",
              options.transfers, options.rounds);
  vyro::bench::PrintRow("raw shared-memory ring with events", Summarize(ring), "MiB/s");
  return 0;
}
