// A sample host of vyro_core.dll, written against vyro/public/c/vyro_system.h
// alone: it links no object of the library, loads the DLL from the
// deliverables directory (..\out\ beside its own directory) and uses only
// the table VyroGetSystemThunks fills.
//
//   vyro_sample_host [--bytes=N]
//
// The parent starts this program again as its child, joins it by an
// invitation sent over a named pipe, and sends it one message carrying a
// shared buffer (holding a greeting) and the consumer of a data pipe. It
// then streams N bytes (4 MiB by default) through the data pipe and closes
// its producer. The child reads the greeting from the buffer, reads the
// stream until the producer is gone, checks every byte, and answers with
// what it saw. Each side prints what it saw and the time taken; the exit
// code is 0 only when every step worked. Every wait is bounded, and the
// child is killed when it overruns.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/public/c/vyro_system.h"

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr DWORD kChildMs = 60000;
constexpr DWORD kWatchdogMs = 90000;
constexpr char kPipeName[] = "sample";
constexpr char kGreeting[] = "hello from the parent's shared buffer";

VyroSystemThunks t = {};
const char* g_role = "parent";
bool g_failed = false;

// One whole line at a time, so that the two processes' lines never mix.
void Print(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line,
              static_cast<DWORD>(length < static_cast<int>(sizeof(line)) ? length : sizeof(line) - 1),
              &written, nullptr);
}

void Fail(const std::string& what) {
  Print("[%s] FAILED: %s\n", g_role, what.c_str());
  g_failed = true;
}

bool Check(VyroResult result, const char* what) {
  if (result == kVyroResultOk) return true;
  Fail(std::string(what) + " answered " + std::to_string(result));
  return false;
}

// The stream's byte at position i.
uint8_t StreamByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF); }

std::wstring SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

bool LoadVyro() {
  std::wstring dll = SelfPath();
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"..\\out\\vyro_core.dll";
  HMODULE module = ::LoadLibraryW(dll.c_str());
  if (!module) {
    Fail("cannot load vyro_core.dll, error " + std::to_string(::GetLastError()));
    return false;
  }
  auto get_thunks = reinterpret_cast<VyroGetSystemThunksFunction>(
      ::GetProcAddress(module, "VyroGetSystemThunks"));
  if (!get_thunks) {
    Fail("vyro_core.dll does not export VyroGetSystemThunks");
    return false;
  }
  t.size = sizeof(t);
  get_thunks(&t);
  return true;
}

// Ends the process when it runs for too long.
DWORD WINAPI Watchdog(void*) {
  ::Sleep(kWatchdogMs);
  Print("[%s] FAILED: still running after %lu ms\n", g_role, kWatchdogMs);
  ::ExitProcess(3);
}

void SetEventHandler(const VyroWatcherEvent* event) {
  ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event->context)));
}

// Waits until one of `signals` is satisfied on `handle`, or none can be any
// more; false after kWaitMs.
bool WaitFor(VyroHandle handle, VyroSignals signals) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  VyroHandle watcher = 0;
  t.CreateWatcher(&SetEventHandler, nullptr, &watcher);
  t.AddWatch(watcher, handle, signals, kVyroWatchConditionSignalsSatisfied,
             reinterpret_cast<uintptr_t>(event), nullptr);
  uint32_t num_ready = 1;
  VyroWatcherEvent ready = {};
  ready.struct_size = sizeof(ready);
  // Anything but 0 means the condition holds already or never will.
  const bool met = t.ArmWatcher(watcher, nullptr, &num_ready, &ready) != kVyroResultOk ||
                   ::WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0;
  t.Close(watcher);
  ::CloseHandle(event);
  return met;
}

// The next message on `pipe`, its payload in `text` and up to 4 handles in
// `handles`.
bool ReadMessage(VyroHandle pipe, std::string* text, std::vector<VyroHandle>* handles) {
  if (!WaitFor(pipe, kVyroSignalReadable | kVyroSignalPeerClosed)) {
    Fail("no message within the time limit");
    return false;
  }
  VyroMessageHandle message = 0;
  if (!Check(t.ReadMessage(pipe, nullptr, &message), "VyroReadMessage")) return false;
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle received[4] = {};
  uint32_t num_handles = 4;
  const bool ok = Check(
      t.GetMessageData(message, nullptr, &buffer, &num_bytes, received, &num_handles),
      "VyroGetMessageData");
  if (ok) {
    text->assign(static_cast<const char*>(buffer), num_bytes);
    handles->assign(received, received + num_handles);
  }
  t.DestroyMessage(message);
  return ok;
}

bool WriteMessage(VyroHandle pipe, const std::string& text, const VyroHandle* handles,
                  uint32_t num_handles) {
  VyroMessageHandle message = 0;
  if (!Check(t.CreateMessage(nullptr, &message), "VyroCreateMessage")) return false;
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  if (!Check(t.AppendMessageData(message, static_cast<uint32_t>(text.size()), handles,
                                 num_handles, &commit, &buffer, nullptr),
             "VyroAppendMessageData")) {
    t.DestroyMessage(message);
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  return Check(t.WriteMessage(pipe, message, nullptr), "VyroWriteMessage");
}

double MillisecondsSince(int64_t start) {
  return static_cast<double>(t.GetTickTimeNow() - start) / 1000.0;
}

// The parent: invites the child, sends the buffer and the consumer, then
// streams `total` bytes.
int RunParent(uint64_t total) {
  const int64_t start = t.GetTickTimeNow();
  VyroInitializeOptions options = {};
  options.struct_size = sizeof(options);
  options.flags = kVyroInitializeFlagBrokerProcess;
  if (!Check(t.Initialize(&options), "VyroInitialize")) return 1;

  // The transport: a named pipe whose client end the child inherits.
  const std::wstring name = L"\\\\.\\pipe\\vyro-sample." + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 5000,
      nullptr);
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                                OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED,
                                nullptr);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
    Fail("cannot make the transport's named pipe");
    return 1;
  }

  // The child dies with us: a job that kills its processes when it closes.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  const std::wstring self = SelfPath();
  std::wstring command_line =
      L"\"" + self + L"\" --child=" + std::to_wstring(reinterpret_cast<uintptr_t>(client));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    Fail("cannot start the child, error " + std::to_string(::GetLastError()));
    return 1;
  }
  if (job) ::AssignProcessToJobObject(job, process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(client);
  Print("[parent] started the child, process %lu\n", process.dwProcessId);

  VyroHandle invitation = 0;
  VyroHandle pipe = 0;
  Check(t.CreateInvitation(nullptr, &invitation), "VyroCreateInvitation");
  Check(t.AttachMessagePipeToInvitation(invitation, kPipeName, sizeof(kPipeName) - 1, nullptr,
                                        &pipe),
        "VyroAttachMessagePipeToInvitation");
  const VyroPlatformHandle transport_handle = {sizeof(VyroPlatformHandle),
                                               kVyroPlatformHandleTypeWindowsHandle,
                                               reinterpret_cast<uintptr_t>(server)};
  const VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeBrokerChannel,
                                             1, 0, &transport_handle};
  const VyroPlatformProcessHandle child_process = {sizeof(child_process), 0,
                                                   reinterpret_cast<uintptr_t>(process.hProcess)};
  Check(t.SendInvitation(invitation, &child_process, &transport, nullptr, 0, nullptr),
        "VyroSendInvitation");

  // A shared buffer with the greeting, and a data pipe of 64 KiB.
  VyroHandle buffer = 0;
  void* mapped = nullptr;
  Check(t.CreateSharedBuffer(4096, nullptr, &buffer), "VyroCreateSharedBuffer");
  if (Check(t.MapBuffer(buffer, 0, 4096, nullptr, &mapped), "VyroMapBuffer")) {
    std::memcpy(mapped, kGreeting, sizeof(kGreeting));
  }
  const VyroCreateDataPipeOptions pipe_options = {sizeof(pipe_options), 0, 1, 65536};
  VyroHandle producer = 0, consumer = 0;
  Check(t.CreateDataPipe(&pipe_options, &producer, &consumer), "VyroCreateDataPipe");
  const VyroHandle sent[2] = {buffer, consumer};
  const std::string announcement = "stream of " + std::to_string(total) + " bytes";
  WriteMessage(pipe, announcement, sent, 2);
  Print("[parent] sent \"%s\" with a shared buffer and a data pipe consumer\n",
              announcement.c_str());

  // Stream through two-phase windows.
  const int64_t stream_start = t.GetTickTimeNow();
  uint64_t written = 0;
  while (!g_failed && written < total) {
    void* window = nullptr;
    uint32_t window_size = 0;
    const VyroResult result = t.BeginWriteData(producer, nullptr, &window, &window_size);
    if (result == kVyroResultShouldWait) {
      if (!WaitFor(producer, kVyroSignalWritable | kVyroSignalPeerClosed)) {
        Fail("the consumer made no room within the time limit");
      }
      continue;
    }
    if (!Check(result, "VyroBeginWriteData")) break;
    const uint32_t n = static_cast<uint32_t>(
        window_size < total - written ? window_size : total - written);
    uint8_t* bytes = static_cast<uint8_t*>(window);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = StreamByte(written + i);
    if (!Check(t.EndWriteData(producer, n, nullptr), "VyroEndWriteData")) break;
    written += n;
  }
  t.Close(producer);
  const double stream_ms = MillisecondsSince(stream_start);
  Print("[parent] wrote %llu bytes into the data pipe in %.1f ms (%.1f MiB/s)\n",
              static_cast<unsigned long long>(written), stream_ms,
              stream_ms > 0 ? written / 1048576.0 / (stream_ms / 1000.0) : 0.0);

  std::string reply;
  std::vector<VyroHandle> none;
  if (ReadMessage(pipe, &reply, &none)) Print("[parent] the child answered \"%s\"\n", reply.c_str());
  const std::string expected = "read " + std::to_string(total) + " bytes, all as sent; greeting \"" +
                               kGreeting + "\"";
  if (reply != expected) Fail("the child's answer is not \"" + expected + "\"");
  // The child leaves once it sees this end closed.
  t.Close(pipe);

  if (::WaitForSingleObject(process.hProcess, kChildMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 99);
    Fail("the child did not end within the time limit");
  }
  DWORD child_code = 1;
  ::GetExitCodeProcess(process.hProcess, &child_code);
  if (child_code != 0) Fail("the child exited " + std::to_string(child_code));
  ::CloseHandle(process.hProcess);
  t.UnmapBuffer(mapped);
  Check(t.Shutdown(nullptr), "VyroShutdown");
  Print("[parent] %s in %.1f ms\n", g_failed ? "FAILED" : "done", MillisecondsSince(start));
  if (job) ::CloseHandle(job);
  return g_failed ? 1 : 0;
}

// The child: accepts the invitation, reads the greeting and the stream, and
// answers.
int RunChild(HANDLE transport_pipe) {
  const int64_t start = t.GetTickTimeNow();
  if (!Check(t.Initialize(nullptr), "VyroInitialize")) return 1;
  const VyroPlatformHandle transport_handle = {sizeof(VyroPlatformHandle),
                                               kVyroPlatformHandleTypeWindowsHandle,
                                               reinterpret_cast<uintptr_t>(transport_pipe)};
  const VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeBrokerChannel,
                                             1, 0, &transport_handle};
  VyroHandle invitation = 0;
  VyroHandle pipe = 0;
  if (!Check(t.AcceptInvitation(&transport, nullptr, &invitation), "VyroAcceptInvitation") ||
      !Check(t.ExtractMessagePipeFromInvitation(invitation, kPipeName, sizeof(kPipeName) - 1,
                                                nullptr, &pipe),
             "VyroExtractMessagePipeFromInvitation")) {
    return 1;
  }
  t.Close(invitation);

  std::string announcement;
  std::vector<VyroHandle> handles;
  if (!ReadMessage(pipe, &announcement, &handles) || handles.size() != 2) {
    Fail("the first message does not carry two handles");
    return 1;
  }
  const VyroHandle buffer = handles[0];
  const VyroHandle consumer = handles[1];
  Print("[child] got \"%s\" with %zu handles\n", announcement.c_str(), handles.size());
  void* mapped = nullptr;
  std::string greeting;
  if (Check(t.MapBuffer(buffer, 0, 4096, nullptr, &mapped), "VyroMapBuffer")) {
    greeting.assign(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), 4096));
  }
  Print("[child] the shared buffer says \"%s\"\n", greeting.c_str());

  const int64_t stream_start = t.GetTickTimeNow();
  uint64_t received = 0;
  uint64_t first_bad = UINT64_MAX;
  for (;;) {
    const void* window = nullptr;
    uint32_t window_size = 0;
    const VyroResult result = t.BeginReadData(consumer, nullptr, &window, &window_size);
    if (result == kVyroResultShouldWait) {
      if (!WaitFor(consumer, kVyroSignalReadable | kVyroSignalPeerClosed)) {
        Fail("no data within the time limit");
        break;
      }
      continue;
    }
    if (result == kVyroResultFailedPrecondition) break;  // The producer is gone, all read.
    if (!Check(result, "VyroBeginReadData")) break;
    const uint8_t* bytes = static_cast<const uint8_t*>(window);
    for (uint32_t i = 0; i < window_size && first_bad == UINT64_MAX; ++i) {
      if (bytes[i] != StreamByte(received + i)) first_bad = received + i;
    }
    if (!Check(t.EndReadData(consumer, window_size, nullptr), "VyroEndReadData")) break;
    received += window_size;
  }
  const double stream_ms = MillisecondsSince(stream_start);
  Print("[child] read %llu bytes from the data pipe in %.1f ms%s\n",
              static_cast<unsigned long long>(received), stream_ms,
              first_bad == UINT64_MAX ? ", every byte as sent" : ", with wrong bytes");
  std::string reply = "read " + std::to_string(received) + " bytes, ";
  reply += first_bad == UINT64_MAX ? "all as sent" : "wrong from " + std::to_string(first_bad);
  reply += "; greeting \"" + greeting + "\"";
  WriteMessage(pipe, reply, nullptr, 0);
  // Stay until the parent has read the answer and closed its end.
  WaitFor(pipe, kVyroSignalPeerClosed);
  t.Close(consumer);
  t.Close(pipe);
  t.UnmapBuffer(mapped);
  t.Close(buffer);
  Check(t.Shutdown(nullptr), "VyroShutdown");
  Print("[child] %s in %.1f ms\n", g_failed ? "FAILED" : "done", MillisecondsSince(start));
  return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = 4 << 20;
  HANDLE transport_pipe = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--child=", 8) == 0) {
      g_role = "child";
      transport_pipe =
          reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[i] + 8, nullptr, 10)));
    } else if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      total = std::strtoull(argv[i] + 8, nullptr, 10);
    } else {
      Print("usage: vyro_sample_host [--bytes=N]\n");
      return 2;
    }
  }
  ::CloseHandle(::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
  if (!LoadVyro()) return 2;
  return transport_pipe ? RunChild(transport_pipe) : RunParent(total);
}
