// What the benchmarks of vyro_core.dll share. They are hosts of the DLL as
// any other: they load it from the deliverables directory beside the bench
// directory and drive it only through the table VyroGetSystemThunks fills,
// linking no object of the library. Here: their count arguments and
// stopwatch (the header-only ones every benchmark uses), the median and
// spread of a set of rounds, the table, the second process of a two-process
// measurement (started as a copy of the benchmark itself, with a watchdog
// on both sides), and the invitation that joins the library in the two of
// them.
#ifndef VYRO_BENCH_HOST_BENCH_SUPPORT_H_
#define VYRO_BENCH_HOST_BENCH_SUPPORT_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Header-only: no object of the library comes with it.
#include "base/bench/bench_timing.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::bench {

using base::bench::Median;
using base::bench::ParseCount;
using base::bench::Stopwatch;

// The text after "<prefix>" in `argument`, or false.
inline bool ParseText(std::string_view argument, std::string_view prefix, std::string* out) {
  if (argument.substr(0, prefix.size()) != prefix) return false;
  *out = std::string(argument.substr(prefix.size()));
  return true;
}

[[noreturn]] inline void Fail(const char* what, unsigned long code) {
  std::fprintf(stderr, "%s failed: %lu\n", what, code);
  std::fflush(stderr);
  ::ExitProcess(1);
}

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what, ::GetLastError());
}

inline void CheckResult(VyroResult result, const char* what) {
  if (result != kVyroResultOk) Fail(what, result);
}

// The figures of the rounds of one measurement: their median, and their
// spread as the distance from the smallest to the largest relative to the
// median.
struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  double SpreadPercent() const { return median > 0 ? (max - min) * 100.0 / median : 0; }
};

inline Summary Summarize(const std::vector<double>& values) {
  Summary summary;
  if (values.empty()) return summary;
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  summary.median = Median(values);
  summary.min = *min;
  summary.max = *max;
  return summary;
}

// One line of a table: the name, the median with its unit and the spread.
inline void PrintRow(const char* name, const Summary& summary, const char* unit) {
  std::printf("  %-52s %12.3f %-8s spread %5.1f%% (%.3f .. %.3f)\n", name, summary.median, unit,
              summary.SpreadPercent(), summary.min, summary.max);
}

// A ratio of two measurements, taken round by round and summarised.
inline void PrintRatio(const char* name, const Summary& summary) {
  std::printf("  %-52s %12.2fx          spread %5.1f%%\n", name, summary.median,
              summary.SpreadPercent());
}

// The directory of this program, with a trailing separator.
inline std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

// The library's table, from vyro_core.dll in the deliverables directory
// beside the bench directory; the process ends when it cannot be had.
inline VyroSystemThunks LoadThunks() {
  const std::wstring dll = ProgramDirectory() + L"..\\out\\vyro_core.dll";
  HMODULE module = ::LoadLibraryW(dll.c_str());
  Check(module != nullptr, "LoadLibraryW(vyro_core.dll)");
  auto get = reinterpret_cast<VyroGetSystemThunksFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module, "VyroGetSystemThunks")));
  Check(get != nullptr, "GetProcAddress(VyroGetSystemThunks)");
  VyroSystemThunks thunks = {};
  thunks.size = sizeof(thunks);
  get(&thunks);
  return thunks;
}

// Ends this process when `parent` ends or `seconds` pass, whichever is
// first: a second process never outlives the benchmark that started it.
inline void StartChildWatchdog(DWORD parent_pid, DWORD seconds) {
  struct Watch {
    HANDLE parent;
    DWORD milliseconds;
  };
  auto* watch = new Watch{::OpenProcess(SYNCHRONIZE, FALSE, parent_pid), seconds * 1000};
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* argument) -> DWORD {
        auto* w = static_cast<Watch*>(argument);
        if (w->parent) {
          ::WaitForSingleObject(w->parent, w->milliseconds);
        } else {
          ::Sleep(w->milliseconds);
        }
        std::fprintf(stderr, "second process: watchdog ends it\n");
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 3);
        return 0;
      },
      watch, 0, nullptr);
  if (thread) ::CloseHandle(thread);
}

// Ends this process, and with it every second process it started (they
// watch it), when `seconds` pass: a benchmark that hangs does not hang the
// tests.
inline void StartWatchdog(DWORD seconds) {
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* argument) -> DWORD {
        ::Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(argument)) * 1000);
        std::fprintf(stderr, "watchdog: the benchmark took too long\n");
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 3);
        return 0;
      },
      reinterpret_cast<void*>(static_cast<uintptr_t>(seconds)), 0, nullptr);
  if (thread) ::CloseHandle(thread);
}

// A second copy of this program, started with `arguments` and
// --parent=<this process's id> (inheriting this process's inheritable
// handles when asked), ended at destruction if it has not ended by itself
// within a few seconds.
class ChildProcess {
 public:
  explicit ChildProcess(const std::wstring& arguments, bool inherit_handles = false) {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path, length) + L"\" " + arguments +
                           L" --parent=" + std::to_wstring(::GetCurrentProcessId());
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    Check(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                           nullptr, &startup, &info) != 0,
          "CreateProcessW");
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (::WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_, 3);
      ::WaitForSingleObject(process_, INFINITE);
    }
    ::CloseHandle(process_);
  }
  HANDLE process() const { return process_; }

 private:
  HANDLE process_ = nullptr;
};

// Pins this process to the first CPU it may use, or lets it use all of
// them again.
inline void PinToOneCpu(bool pin) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask);
  DWORD_PTR mask = system_mask;
  if (pin) mask = system_mask & (~system_mask + 1);
  Check(::SetProcessAffinityMask(::GetCurrentProcess(), mask) != 0, "SetProcessAffinityMask");
}

// A pipe name of this process's own.
inline std::wstring UniquePipeName(const wchar_t* what) {
  static int serial = 0;
  return L"\\\\.\\pipe\\vyro-bench-" + std::wstring(what) + L"-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
}

// A committed message of `num_bytes`, every byte of it `tag`.
inline VyroMessageHandle NewMessage(const VyroSystemThunks& t, uint32_t num_bytes, uint8_t tag) {
  VyroMessageHandle message = 0;
  CheckResult(t.CreateMessage(nullptr, &message), "CreateMessage");
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  CheckResult(t.AppendMessageData(message, num_bytes, nullptr, 0, &commit, &buffer, nullptr),
              "AppendMessageData");
  std::memset(buffer, tag, num_bytes);
  return message;
}

// A committed message of `num_bytes`, every byte of it `tag`, carrying
// `handle` (which the message then owns).
inline VyroMessageHandle NewMessageWithHandle(const VyroSystemThunks& t, uint32_t num_bytes,
                                              uint8_t tag, VyroHandle handle) {
  VyroMessageHandle message = 0;
  CheckResult(t.CreateMessage(nullptr, &message), "CreateMessage");
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  CheckResult(t.AppendMessageData(message, num_bytes, &handle, 1, &commit, &buffer, nullptr),
              "AppendMessageData");
  std::memset(buffer, tag, num_bytes);
  return message;
}

// The options of a two-process benchmark that say which process this is:
// empty `child` in the first, the side to run in the second, which gets
// the first's process id and, when invited, its transport's value.
struct SecondProcessOptions {
  std::string child;
  int parent = 0;
  int transport = 0;
};

// Takes --child=, --parent= and --transport= into `options`; false for any
// other argument.
inline bool ParseSecondProcessOption(std::string_view argument, SecondProcessOptions* options) {
  return ParseCount(argument, "--parent=", &options->parent) ||
         ParseCount(argument, "--transport=", &options->transport) ||
         ParseText(argument, "--child=", &options->child);
}

// The first process of a two-process benchmark: its watchdog, the
// library's table and the library initialized as the broker.
inline VyroSystemThunks StartBroker(DWORD watchdog_seconds) {
  StartWatchdog(watchdog_seconds);
  VyroSystemThunks t = LoadThunks();
  const VyroInitializeOptions broker = {sizeof(broker), kVyroInitializeFlagBrokerProcess};
  CheckResult(t.Initialize(&broker), "Initialize");
  return t;
}

// Starts a second process with `arguments` and --transport=<the value of
// the client end of a new pipe pair, which it inherits>, and sends it an
// invitation over the pair carrying one message pipe of the name
// `pipe_name`, this process's end of which goes to `pipe`. The second
// process joins with JoinInviter. Close `pipe` before the second process
// goes: that is what ends it.
inline std::unique_ptr<ChildProcess> InviteChild(const VyroSystemThunks& t,
                                                 const std::wstring& arguments,
                                                 const char* pipe_name, VyroHandle* pipe) {
  const std::wstring name = UniquePipeName(L"invitation");
  HANDLE local = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 5000,
      nullptr);
  Check(local != INVALID_HANDLE_VALUE, "CreateNamedPipeW");
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE remote = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                                OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED,
                                nullptr);
  Check(remote != INVALID_HANDLE_VALUE, "CreateFileW(pipe)");
  auto child = std::make_unique<ChildProcess>(
      arguments + L" --transport=" + std::to_wstring(reinterpret_cast<uintptr_t>(remote)), true);
  ::CloseHandle(remote);

  VyroHandle invitation = 0;
  CheckResult(t.CreateInvitation(nullptr, &invitation), "CreateInvitation");
  CheckResult(t.AttachMessagePipeToInvitation(invitation, pipe_name,
                                              static_cast<uint32_t>(std::strlen(pipe_name)),
                                              nullptr, pipe),
              "AttachMessagePipeToInvitation");
  const VyroPlatformHandle record = {sizeof(record), kVyroPlatformHandleTypeWindowsHandle,
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(local))};
  const VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeBrokerChannel, 1,
                                             0, &record};
  const VyroPlatformProcessHandle process = {
      sizeof(process), 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(child->process()))};
  CheckResult(t.SendInvitation(invitation, &process, &transport, nullptr, 0, nullptr),
              "SendInvitation");
  return child;
}

// The second process's side of InviteChild: accepts the invitation over the
// inherited transport `transport` (the value given on its command line) and
// returns its end of the message pipe of the name `pipe_name`.
inline VyroHandle JoinInviter(const VyroSystemThunks& t, uint64_t transport_value,
                              const char* pipe_name) {
  const VyroPlatformHandle record = {sizeof(record), kVyroPlatformHandleTypeWindowsHandle,
                                     transport_value};
  const VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeBrokerChannel, 1,
                                             0, &record};
  VyroHandle invitation = 0;
  CheckResult(t.AcceptInvitation(&transport, nullptr, &invitation), "AcceptInvitation");
  VyroHandle pipe = 0;
  CheckResult(t.ExtractMessagePipeFromInvitation(invitation, pipe_name,
                                                 static_cast<uint32_t>(std::strlen(pipe_name)),
                                                 nullptr, &pipe),
              "ExtractMessagePipeFromInvitation");
  t.Close(invitation);
  return pipe;
}

// The second process's library: the table in `t`, the library initialized
// and, by JoinInviter, its end of the message pipe of the name `pipe_name`.
inline VyroHandle StartInvitedChild(VyroSystemThunks* t, uint64_t transport_value,
                                    const char* pipe_name) {
  *t = LoadThunks();
  CheckResult(t->Initialize(nullptr), "Initialize");
  return JoinInviter(*t, transport_value, pipe_name);
}

}  // namespace vyro::bench

#endif  // VYRO_BENCH_HOST_BENCH_SUPPORT_H_
