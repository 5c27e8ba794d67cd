// What shared buffers cost through the API, beside the platform's own
// section calls, measured in the same run.
//
// - Create, map and unmap: a 64 KiB buffer created, mapped whole, written
//   once, unmapped and closed; the figure is such cycles per second. The
//   floor is the same with a pagefile-backed section: CreateFileMappingW,
//   MapViewOfFile, UnmapViewOfFile, CloseHandle.
// - Map and unmap: one buffer (section) mapped, written once and unmapped;
//   the figure is such cycles per second.
// - Beside both, the same cycles of section calls as the library must make
//   them: a section made with an empty access list and then reopened
//   through a handle of query and map rights only (the first handle
//   closed), and each view's extent asked of VirtualQuery. What the API
//   costs beyond these is the library's own work; what these cost beyond
//   the plain calls is the price of those two rules.
//
// Usage: shared_buffer_bench [--smoke] [--cycles=N] [--rounds=N]
//   --smoke runs tiny counts (the test suite's run); every figure is the
//   median of the rounds with their spread, each ratio taken round by
//   round, the ratios last.
#include <windows.h>

#include <cstdint>
#include <cstdio>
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

constexpr uint64_t kBufferBytes = 64 * 1024;

struct Options {
  int cycles = 2000;
  int rounds = 5;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--smoke") {
      options->cycles = 50;
      options->rounds = 2;
    } else if (!ParseCount(argument, "--cycles=", &options->cycles) &&
               !ParseCount(argument, "--rounds=", &options->rounds)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

VyroSystemThunks g_t = {};

double PerSecond(int cycles, const Stopwatch& watch) {
  return cycles / (watch.ElapsedNanoseconds() * 1e-9);
}

void* ApiMap(VyroHandle buffer) {
  void* address = nullptr;
  CheckResult(g_t.MapBuffer(buffer, 0, kBufferBytes, nullptr, &address), "MapBuffer");
  return address;
}

double ApiCreateMapUnmap(int cycles) {
  Stopwatch watch;
  for (int i = 0; i < cycles; ++i) {
    VyroHandle buffer = 0;
    CheckResult(g_t.CreateSharedBuffer(kBufferBytes, nullptr, &buffer), "CreateSharedBuffer");
    void* address = ApiMap(buffer);
    static_cast<volatile uint8_t*>(address)[0] = static_cast<uint8_t>(i);
    CheckResult(g_t.UnmapBuffer(address), "UnmapBuffer");
    CheckResult(g_t.Close(buffer), "Close");
  }
  return PerSecond(cycles, watch);
}

double ApiMapUnmap(VyroHandle buffer, int cycles) {
  Stopwatch watch;
  for (int i = 0; i < cycles; ++i) {
    void* address = ApiMap(buffer);
    static_cast<volatile uint8_t*>(address)[0] = static_cast<uint8_t>(i);
    CheckResult(g_t.UnmapBuffer(address), "UnmapBuffer");
  }
  return PerSecond(cycles, watch);
}

// Plain section calls, or the calls the library's rules ask for.
enum class Calls { kPlain, kRequired };

HANDLE RawCreate(Calls calls) {
  if (calls == Calls::kPlain) {
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kBufferBytes), nullptr);
    Check(section != nullptr, "CreateFileMappingW");
    return section;
  }
  SECURITY_DESCRIPTOR descriptor;
  ACL empty_list;
  Check(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            ::InitializeAcl(&empty_list, sizeof(empty_list), ACL_REVISION) &&
            ::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_list, FALSE),
        "an empty access list");
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  HANDLE created = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kBufferBytes), nullptr);
  Check(created != nullptr, "CreateFileMappingW");
  HANDLE section = nullptr;
  Check(::DuplicateHandle(::GetCurrentProcess(), created, ::GetCurrentProcess(), &section,
                          SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ, FALSE, 0) != 0,
        "DuplicateHandle");
  ::CloseHandle(created);
  return section;
}

void* RawMap(HANDLE section, Calls calls) {
  void* address = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kBufferBytes);
  Check(address != nullptr, "MapViewOfFile");
  if (calls == Calls::kRequired) {
    MEMORY_BASIC_INFORMATION info;
    Check(::VirtualQuery(address, &info, sizeof(info)) != 0 && info.RegionSize >= kBufferBytes,
          "VirtualQuery");
  }
  return address;
}

double RawCreateMapUnmap(int cycles, Calls calls) {
  Stopwatch watch;
  for (int i = 0; i < cycles; ++i) {
    HANDLE section = RawCreate(calls);
    void* address = RawMap(section, calls);
    static_cast<volatile uint8_t*>(address)[0] = static_cast<uint8_t>(i);
    ::UnmapViewOfFile(address);
    ::CloseHandle(section);
  }
  return PerSecond(cycles, watch);
}

double RawMapUnmap(HANDLE section, int cycles, Calls calls) {
  Stopwatch watch;
  for (int i = 0; i < cycles; ++i) {
    void* address = RawMap(section, calls);
    static_cast<volatile uint8_t*>(address)[0] = static_cast<uint8_t>(i);
    ::UnmapViewOfFile(address);
  }
  return PerSecond(cycles, watch);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  vyro::bench::StartWatchdog(300);
  g_t = vyro::bench::LoadThunks();
  CheckResult(g_t.Initialize(nullptr), "Initialize");

  VyroHandle buffer = 0;
  CheckResult(g_t.CreateSharedBuffer(kBufferBytes, nullptr, &buffer), "CreateSharedBuffer");
  HANDLE section = RawCreate(Calls::kPlain);
  ApiCreateMapUnmap(20);
  RawCreateMapUnmap(20, Calls::kPlain);
  RawCreateMapUnmap(20, Calls::kRequired);
  ApiMapUnmap(buffer, 20);
  RawMapUnmap(section, 20, Calls::kPlain);
  RawMapUnmap(section, 20, Calls::kRequired);

  std::vector<double> api_create, raw_create, required_create, create_ratios,
      create_required_ratios;
  std::vector<double> api_map, raw_map, required_map, map_ratios, map_required_ratios;
  for (int r = 0; r < options.rounds; ++r) {
    const double ac = ApiCreateMapUnmap(options.cycles);
    const double rc = RawCreateMapUnmap(options.cycles, Calls::kPlain);
    const double qc = RawCreateMapUnmap(options.cycles, Calls::kRequired);
    const double am = ApiMapUnmap(buffer, options.cycles);
    const double rm = RawMapUnmap(section, options.cycles, Calls::kPlain);
    const double qm = RawMapUnmap(section, options.cycles, Calls::kRequired);
    api_create.push_back(ac);
    raw_create.push_back(rc);
    required_create.push_back(qc);
    create_ratios.push_back(ac / rc);
    create_required_ratios.push_back(ac / qc);
    api_map.push_back(am);
    raw_map.push_back(rm);
    required_map.push_back(qm);
    map_ratios.push_back(am / rm);
    map_required_ratios.push_back(am / qm);
  }
  ::CloseHandle(section);
  CheckResult(g_t.Close(buffer), "Close");
  CheckResult(g_t.Shutdown(nullptr), "Shutdown");

  std::printf("shared buffers of 64 KiB: %d cycles, %d rounds "
              "(median, spread = (max - min) / median)\n",
              options.cycles, options.rounds);
  vyro::bench::PrintRow("create, map, unmap, close: API", Summarize(api_create), "/s");
  vyro::bench::PrintRow("create, map, unmap, close: section calls", Summarize(raw_create), "/s");
  vyro::bench::PrintRow("create, map, unmap, close: required calls", Summarize(required_create),
                        "/s");
  vyro::bench::PrintRow("map, unmap: API", Summarize(api_map), "/s");
  vyro::bench::PrintRow("map, unmap: section calls", Summarize(raw_map), "/s");
  vyro::bench::PrintRow("map, unmap: required calls", Summarize(required_map), "/s");
  std::printf("ratios (API / platform rate, round by round)\n");
  vyro::bench::PrintRatio("create, map, unmap, close", Summarize(create_ratios));
  vyro::bench::PrintRatio("create, map, unmap, close, to required calls",
                          Summarize(create_required_ratios));
  vyro::bench::PrintRatio("map, unmap", Summarize(map_ratios));
  vyro::bench::PrintRatio("map, unmap, to required calls", Summarize(map_required_ratios));
  return 0;
}
