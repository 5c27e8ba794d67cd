// A host of vyro_core.dll, linking no object of the library, that joins
// processes by invitation and exchanges messages and handles with them
// through the API table.
//
//   vyro_invitation_host_fixture <case>
//   vyro_invitation_host_fixture <role> <transport handle value> [<more>]
//
// A case runs as the first process and starts the others (this program
// again, in a role) with the transport's far end inherited. Every wait is
// bounded; every child is waited for with a time limit and killed when it
// overruns. A process prints one line per check and exits 0 when every
// check holds, 1 otherwise, 2 when the DLL cannot be used.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/public/c/vyro_system.h"
#include "vyro/test/host_support.h"

namespace {

using vyro::host_test::DllPath;
using vyro::host_test::ProgramPath;

constexpr DWORD kWaitMs = 20000;
constexpr DWORD kChildMs = 40000;

int g_failures = 0;
std::string g_role = "parent";
VyroSystemThunks t = {};

void Expect(bool condition, const std::string& what) {
  std::printf("[%s] %s: %s\n", g_role.c_str(), what.c_str(), condition ? "ok" : "FAILED");
  if (!condition) ++g_failures;
}

void ExpectResult(VyroResult actual, VyroResult expected, const std::string& what) {
  Expect(actual == expected, what + " (" + std::to_string(actual) + ", expected " +
                                 std::to_string(expected) + ")");
}

void Initialize(bool broker) {
  VyroInitializeOptions options = {};
  options.struct_size = sizeof(options);
  options.flags = broker ? kVyroInitializeFlagBrokerProcess : 0;
  ExpectResult(t.Initialize(&options), kVyroResultOk, broker ? "initialise as broker" : "initialise");
}

// A connected pair of overlapped byte pipes; the second end is inheritable.
struct PipePair {
  HANDLE local = nullptr;
  HANDLE remote = nullptr;
};

PipePair MakePipePair() {
  static int counter = 0;
  const std::wstring name = L"\\\\.\\pipe\\vyro-invitation-test." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(++counter);
  PipePair pair;
  pair.local = ::CreateNamedPipeW(name.c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                      FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                  1, 4096, 4096, 5000, nullptr);
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  pair.remote = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS |
                                  FILE_FLAG_OVERLAPPED, nullptr);
  Expect(pair.local != INVALID_HANDLE_VALUE && pair.remote != INVALID_HANDLE_VALUE,
         "make a pipe pair");
  return pair;
}

// This program again, in `role`, with `handle` (inheritable) named on its
// command line; null when it cannot start.
HANDLE StartChild(const std::string& role, HANDLE handle, const std::string& more = "") {
  const std::wstring self = ProgramPath();
  std::wstring command_line = L"\"" + self + L"\" " + std::wstring(role.begin(), role.end()) +
                              L" " + std::to_wstring(reinterpret_cast<uintptr_t>(handle));
  if (!more.empty()) command_line += L" " + std::wstring(more.begin(), more.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
    Expect(false, "start " + role);
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  // Children die with this process: the job closes with it.
  static HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (made) {
      ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    return made;
  }();
  if (job) ::AssignProcessToJobObject(job, info.hProcess);
  return info.hProcess;
}

// Waits for `child` within the watchdog's time; a child that overruns is
// killed. Its exit code must be 0.
void FinishChild(HANDLE child, const std::string& role) {
  if (!child) return;
  if (::WaitForSingleObject(child, kChildMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(child, 99);
    Expect(false, role + " ends within the watchdog's time");
  }
  DWORD code = 1;
  ::GetExitCodeProcess(child, &code);
  Expect(code == 0, role + " exits 0");
  ::CloseHandle(child);
}

VyroInvitationTransport Transport(const VyroPlatformHandle* handle, uint32_t type) {
  return VyroInvitationTransport{sizeof(VyroInvitationTransport), type, 1, 0, handle};
}

VyroPlatformHandle HandleRecord(HANDLE handle) {
  return VyroPlatformHandle{sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeWindowsHandle,
                            reinterpret_cast<uint64_t>(handle)};
}

VyroPlatformProcessHandle ProcessRecord(HANDLE process) {
  return VyroPlatformProcessHandle{sizeof(VyroPlatformProcessHandle), 0,
                                   reinterpret_cast<uint64_t>(process)};
}

// Messages.

VyroMessageHandle NewMessage(const std::string& text, const VyroHandle* handles = nullptr,
                             uint32_t num_handles = 0) {
  VyroMessageHandle message = 0;
  t.CreateMessage(nullptr, &message);
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  t.AppendMessageData(message, static_cast<uint32_t>(text.size()), handles, num_handles, &commit,
                      &buffer, nullptr);
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return message;
}

void Write(VyroHandle pipe, const std::string& text, VyroHandle carried = 0) {
  ExpectResult(t.WriteMessage(pipe, NewMessage(text, carried ? &carried : nullptr, carried ? 1 : 0),
                              nullptr),
               kVyroResultOk, "write \"" + text + "\"");
}

VyroSignalsState Signals(VyroHandle handle) {
  VyroSignalsState state = {0, 0};
  t.QuerySignalsState(handle, &state);
  return state;
}

// Waits until `signals` are satisfied on `handle`; false when they can no
// longer be or nothing came in time.
bool WaitForSignals(VyroHandle handle, VyroSignals signals) {
  return vyro::host_test::WaitUntilSatisfiedOrNever(t, handle, signals, kWaitMs) &&
         (Signals(handle).satisfied_signals & signals) != 0;
}

// The next message on `pipe` (waiting for it), or "<result n>"; its handles
// go to `handles`.
std::string Read(VyroHandle pipe, std::vector<VyroHandle>* handles = nullptr) {
  if (!WaitForSignals(pipe, kVyroSignalReadable)) return "<nothing arrived>";
  return vyro::host_test::ReadText(t, pipe, handles);
}

void ExpectRead(VyroHandle pipe, const std::string& text) {
  const std::string got = Read(pipe);
  Expect(got == text, "read \"" + text + "\" (got \"" + got + "\")");
}

// Reads `text` with one handle attached, and returns the handle.
VyroHandle ExpectReadWithHandle(VyroHandle pipe, const std::string& text) {
  std::vector<VyroHandle> handles;
  const std::string got = Read(pipe, &handles);
  Expect(got == text && handles.size() == 1,
         "read \"" + text + "\" with one handle (got \"" + got + "\")");
  return handles.empty() ? 0 : handles[0];
}

bool PeerClosed(VyroHandle pipe) { return WaitForSignals(pipe, kVyroSignalPeerClosed); }

// A new event of this process, wrapped.
VyroHandle WrappedEvent() {
  const VyroPlatformHandle event = HandleRecord(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  VyroHandle wrapped = 0;
  ExpectResult(t.WrapPlatformHandle(&event, nullptr, &wrapped), kVyroResultOk, "wrap an event");
  return wrapped;
}

// A pipe that lost a message on the way closes at it. The receiving end
// reads `before`, the message ahead of the lost one, then sees its peer
// closed with nothing more to read; the sending end sees its peer closed
// at once and can write nothing more.
void ExpectReceivingEndClosedAfter(VyroHandle pipe, const std::string& before) {
  ExpectRead(pipe, before);
  Expect(PeerClosed(pipe), "the pipe is closed after the message before the lost one");
  VyroMessageHandle late = 0;
  ExpectResult(t.ReadMessage(pipe, nullptr, &late), kVyroResultFailedPrecondition,
               "and nothing follows it");
}

void ExpectSendingEndClosed(VyroHandle pipe, const std::string& how) {
  Expect(PeerClosed(pipe), "the pipe that lost the message is closed here" + how);
  ExpectResult(t.WriteMessage(pipe, NewMessage("after"), nullptr), kVyroResultFailedPrecondition,
               "nothing more is written on it" + how);
}

void Shutdown() { ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down"); }

HANDLE HandleArgument(const char* text) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 10)));
}

// Accepts an invitation over `transport_handle` and extracts `name`.
VyroHandle AcceptAndExtract(HANDLE transport_handle, uint32_t type, const std::string& name,
                            uint32_t flags = 0) {
  const VyroPlatformHandle record = HandleRecord(transport_handle);
  const VyroInvitationTransport transport = Transport(&record, type);
  const VyroAcceptInvitationOptions options = {sizeof(options), flags};
  VyroHandle invitation = 0;
  ExpectResult(t.AcceptInvitation(&transport, &options, &invitation), kVyroResultOk,
               "accept the invitation");
  VyroHandle pipe = 0;
  ExpectResult(t.ExtractMessagePipeFromInvitation(invitation, name.data(),
                                                  static_cast<uint32_t>(name.size()), nullptr,
                                                  &pipe),
               kVyroResultOk, "extract \"" + std::string(name.c_str()) + "\"");
  t.Close(invitation);
  return pipe;
}

// Invites a child over a new pipe pair with `name` attached; the child
// is started in `role` first. Returns the host's end of the attached pipe.
struct Invited {
  HANDLE child = nullptr;
  VyroHandle pipe = 0;
};

std::string g_error_text;
std::atomic<int> g_errors{0};
std::atomic<int> g_disconnects{0};
HANDLE g_disconnected_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
void RecordError(uint64_t, const VyroProcessErrorDetails* details) {
  if (details->flags & kVyroProcessErrorFlagDisconnected) {
    ++g_disconnects;
    ::SetEvent(g_disconnected_event);
    return;
  }
  g_error_text.assign(details->error_message, details->error_message_length);
  ++g_errors;
}

// How the invitee's process is given: not at all, as the handle that
// started it, or as a handle opened without the right to duplicate handles.
enum class GivenProcess { kNone, kFull, kWithoutDuplication };

Invited Invite(const std::string& role, const std::string& name, uint32_t type, bool give_process,
               uint32_t flags = 0, GivenProcess given = GivenProcess::kNone) {
  if (give_process && given == GivenProcess::kNone) given = GivenProcess::kFull;
  Invited invited;
  PipePair pair = MakePipePair();
  invited.child = StartChild(role, pair.remote);
  ::CloseHandle(pair.remote);
  VyroHandle invitation = 0;
  t.CreateInvitation(nullptr, &invitation);
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, name.data(),
                                               static_cast<uint32_t>(name.size()), nullptr,
                                               &invited.pipe),
               kVyroResultOk, "attach \"" + name + "\"");
  const VyroPlatformHandle record = HandleRecord(pair.local);
  const VyroInvitationTransport transport = Transport(&record, type);
  HANDLE limited = nullptr;
  if (given == GivenProcess::kWithoutDuplication) {
    limited = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                            ::GetProcessId(invited.child));
    Expect(limited != nullptr, "open the child without the right to duplicate handles");
  }
  const VyroPlatformProcessHandle process = ProcessRecord(limited ? limited : invited.child);
  const VyroSendInvitationOptions options = {sizeof(options), flags, nullptr, 0, 0};
  ExpectResult(t.SendInvitation(invitation, given != GivenProcess::kNone ? &process : nullptr,
                                &transport, &RecordError, 1, flags ? &options : nullptr),
               kVyroResultOk, "send the invitation to " + role);
  if (limited) ::CloseHandle(limited);  // the library keeps its own
  return invited;
}

// The cases.

// Attach: one end per name; names are bytes. Closing the invitation closes
// the ends it holds.
void AttachAndClose() {
  Initialize(true);
  VyroHandle invitation = 0;
  ExpectResult(t.CreateInvitation(nullptr, &invitation), kVyroResultOk, "create an invitation");
  VyroHandle a = 0, again = 0, ab = 0, abc = 0, nul = 0;
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, "a", 1, nullptr, &a), kVyroResultOk,
               "attach \"a\"");
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, "a", 1, nullptr, &again),
               kVyroResultAlreadyExists, "attach \"a\" again");
  Expect(again == 0, "no handle for the refused end");
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, "ab", 2, nullptr, &ab), kVyroResultOk,
               "attach \"ab\"");
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, "abc", 3, nullptr, &abc),
               kVyroResultOk, "attach \"abc\"");
  ExpectResult(t.AttachMessagePipeToInvitation(invitation, "a\0b", 3, nullptr, &nul),
               kVyroResultOk, "attach \"a\\0b\"");
  Expect(!(Signals(a).satisfied_signals & kVyroSignalPeerClosed), "the ends are open");
  ExpectResult(t.Close(invitation), kVyroResultOk, "close the invitation");
  for (VyroHandle end : {a, ab, abc, nul}) Expect(PeerClosed(end), "the end sees its peer closed");
  for (VyroHandle end : {a, ab, abc, nul}) t.Close(end);

  // A transport of a type this system does not have; one without a handle.
  VyroHandle second = 0;
  t.CreateInvitation(nullptr, &second);
  const VyroPlatformHandle none = {sizeof(VyroPlatformHandle), 0, 0};
  const VyroInvitationTransport type1 = Transport(&none, 1);
  ExpectResult(t.SendInvitation(second, nullptr, &type1, nullptr, 0, nullptr),
               kVyroResultUnimplemented, "send over a transport of type 1");
  const VyroInvitationTransport empty = Transport(&none, 0);
  ExpectResult(t.SendInvitation(second, nullptr, &empty, nullptr, 0, nullptr),
               kVyroResultInvalidArgument, "send over a transport without a handle");
  ExpectResult(t.Close(second), kVyroResultOk, "the invitation is still the host's");
  Shutdown();
}

// A watcher of the child's pipe end, armed before the parent writes: its
// event arrives on the IO thread, unflagged.
std::atomic<uint32_t> g_watch_flags{0xFFFFFFFF};
std::atomic<DWORD> g_watch_thread{0};
HANDLE g_watch_event = nullptr;
void RecordWatch(const VyroWatcherEvent* event) {
  if (event->result != kVyroResultOk) return;
  g_watch_flags = event->flags;
  g_watch_thread = ::GetCurrentThreadId();
  ::SetEvent(g_watch_event);
}

// Parent and child with the child's process handle: messages and handles
// both ways.
void ParentWithProcess(uint32_t type) {
  Initialize(true);
  Invited child = Invite(type == 0 ? "child-exchange" : "child-exchange-direct", "pipe", type,
                         true);
  ExpectRead(child.pipe, "hello parent");
  // An end of a new pipe, to the child.
  VyroHandle c0 = 0, c1 = 0;
  t.CreateMessagePipe(nullptr, &c0, &c1);
  Write(child.pipe, "take c", c1);
  ExpectRead(c0, "through c");
  // An end from the child.
  const VyroHandle d = ExpectReadWithHandle(child.pipe, "take d");
  Write(d, "through d");
  const VyroHandle buffer = ExpectReadWithHandle(child.pipe, "take buffer");
  VyroSharedBufferInfo info = {sizeof(info), 0, 0};
  ExpectResult(t.GetBufferInfo(buffer, nullptr, &info), kVyroResultOk, "the buffer arrives");
  Expect(info.size == 4096, "with its size");
  t.Close(buffer);
  ExpectRead(child.pipe, "armed");
  Write(child.pipe, "poke");
  ExpectRead(child.pipe, "done");
  for (VyroHandle h : {child.pipe, c0, d}) t.Close(h);
  FinishChild(child.child, "child");
  Shutdown();
}

void ChildExchange(HANDLE transport, uint32_t type) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, type, "pipe");
  Write(pipe, "hello parent");
  const VyroHandle c = ExpectReadWithHandle(pipe, "take c");
  Write(c, "through c");
  VyroHandle d0 = 0, d1 = 0;
  t.CreateMessagePipe(nullptr, &d0, &d1);
  Write(pipe, "take d", d1);
  ExpectRead(d0, "through d");
  // Shared memory comes from the broker, and the buffer travels to it.
  VyroHandle buffer = 0;
  ExpectResult(t.CreateSharedBuffer(4096, nullptr, &buffer), kVyroResultOk,
               "a shared buffer made by the broker");
  Write(pipe, "take buffer", buffer);

  g_watch_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  VyroHandle watcher = 0;
  t.CreateWatcher(&RecordWatch, nullptr, &watcher);
  t.AddWatch(watcher, pipe, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 1, nullptr);
  ExpectResult(t.ArmWatcher(watcher, nullptr, nullptr, nullptr), kVyroResultOk, "arm a watcher");
  Write(pipe, "armed");
  Expect(::WaitForSingleObject(g_watch_event, kWaitMs) == WAIT_OBJECT_0,
         "the parent's write wakes the watcher");
  Expect(g_watch_flags == 0, "the event is not flagged as inside an API call");
  Expect(g_watch_thread != 0 && g_watch_thread != ::GetCurrentThreadId(),
         "the event runs on another thread (the IO thread)");
  t.Close(watcher);
  ExpectRead(pipe, "poke");
  Write(pipe, "done");
  for (VyroHandle h : {pipe, c, d0}) t.Close(h);
  Shutdown();
}

// By named pipe, without the child's process: messages and pipe ends
// cross; a wrapped handle cannot reach a process whose handle the broker
// lacks, so its message is dropped.
//
// The message goes on a pipe of its own, which cannot go on in order past a
// message it lost: the child reads what came before it and then sees the
// pipe closed, and this end sees it closed at once and sends nothing more.
// Twice: with the child's end of that pipe just sent (a proxy here forwards
// the message), and once the child has spoken on it (sent directly).
void ParentByName() {
  Initialize(true);
  Invited child = Invite("child-by-name", "pipe", 0, false);
  ExpectRead(child.pipe, "hello parent");
  VyroHandle e0 = 0, e1 = 0;
  t.CreateMessagePipe(nullptr, &e0, &e1);
  Write(child.pipe, "take e", e1);
  ExpectRead(e0, "through e");
  for (const bool settled : {false, true}) {
    const std::string how = settled ? " (the child spoke first)" : " (just sent)";
    const VyroHandle wrapped = WrappedEvent();
    VyroHandle f0 = 0, f1 = 0, g0 = 0, g1 = 0;
    t.CreateMessagePipe(nullptr, &f0, &f1);
    t.CreateMessagePipe(nullptr, &g0, &g1);
    Write(child.pipe, "take f", f1);
    if (settled) ExpectRead(f0, "through f");
    Write(f0, "before");
    VyroHandle carried[2] = {g1, wrapped};
    ExpectResult(t.WriteMessage(f0, NewMessage("wrapped", carried, 2), nullptr), kVyroResultOk,
                 "write a wrapped handle and an end" + how);
    Expect(PeerClosed(g0), "the end sent beside the wrapped handle is closed" + how);
    ExpectSendingEndClosed(f0, how);
    ExpectRead(child.pipe, "closed at the lost message");
    for (VyroHandle h : {f0, g0}) t.Close(h);
  }
  Write(child.pipe, "bye");
  ExpectRead(child.pipe, "done");
  for (VyroHandle h : {child.pipe, e0}) t.Close(h);
  FinishChild(child.child, "child");
  Shutdown();
}

void ChildByName(HANDLE transport) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  Write(pipe, "hello parent");
  const VyroHandle e = ExpectReadWithHandle(pipe, "take e");
  Write(e, "through e");
  for (const bool settled : {false, true}) {
    const VyroHandle f = ExpectReadWithHandle(pipe, "take f");
    if (settled) Write(f, "through f");
    ExpectReceivingEndClosedAfter(f, "before");
    t.Close(f);
    Write(pipe, "closed at the lost message");
  }
  // The broker cannot move a section into a process it holds no handle of.
  VyroHandle buffer = 0;
  ExpectResult(t.CreateSharedBuffer(4096, nullptr, &buffer), kVyroResultResourceExhausted,
               "no shared buffer from a broker without our process");
  ExpectRead(pipe, "bye");
  Write(pipe, "done");
  for (VyroHandle h : {pipe, e}) t.Close(h);
  Shutdown();
}

// A broker client told to make its shared memory itself creates its
// buffers without asking the broker. With the child's process the buffer
// crosses: the parent maps it, reads the child's bytes, and the child sees
// the parent's. By pipe name, without the process, the child still has
// shared memory of its own (a broker lacking the process could make it
// none), but its section cannot cross to a process neither side holds: the
// parent refuses the message carrying it as malformed and drops the child,
// visibly, through the invitation's error handler.
constexpr char kChildBytes[] = "made by the child";

//
// A child that sends the section right behind a plain message, without
// waiting for an answer, is dropped just after the plain message arrived:
// that message is still read here first, every time.
void ParentDirectMemory() {
  Initialize(true);
  enum Kind { kWithProcess, kByName, kByNameHasty };
  for (const Kind kind : {kWithProcess, kByName, kByNameHasty, kByNameHasty, kByNameHasty,
                          kByNameHasty}) {
    const bool give_process = kind == kWithProcess;
    const std::string join = give_process         ? " (with the process)"
                             : kind == kByName    ? " (by name)"
                                                  : " (by name, at once)";
    Invited child = Invite(give_process       ? "child-direct-memory"
                           : kind == kByName  ? "child-direct-memory-by-name"
                                              : "child-direct-memory-hasty",
                           "pipe", 0, give_process);
    VyroHandle buffer = 0;
    if (give_process) {
      buffer = ExpectReadWithHandle(child.pipe, "take buffer");
      void* address = nullptr;
      ExpectResult(t.MapBuffer(buffer, 0, 4096, nullptr, &address), kVyroResultOk,
                   "map the child's buffer" + join);
      Expect(address && std::memcmp(address, kChildBytes, sizeof(kChildBytes)) == 0,
             "the mapping holds the child's bytes" + join);
      if (address) std::memcpy(address, "seen", 5);
      Write(child.pipe, "written");
      if (address) t.UnmapBuffer(address);
      ExpectRead(child.pipe, "done");
    } else {
      ExpectRead(child.pipe, "a buffer of its own");
      if (kind == kByName) Write(child.pipe, "send it");
      Expect(PeerClosed(child.pipe), "the child sending a section is dropped" + join);
      Expect(g_error_text == "NodeChannel received a malformed message",
             "the error handler hears why (\"" + g_error_text + "\")" + join);
    }
    t.Close(child.pipe);
    if (buffer) t.Close(buffer);
    FinishChild(child.child, "child" + join);
  }
  Shutdown();
}

void ChildDirectMemory(HANDLE transport, bool send, bool hasty = false) {
  VyroInitializeOptions options = {};
  options.struct_size = sizeof(options);
  options.flags = kVyroInitializeFlagForceDirectSharedMemory;
  ExpectResult(t.Initialize(&options), kVyroResultOk, "initialise to make shared memory itself");
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  VyroHandle buffer = 0;
  ExpectResult(t.CreateSharedBuffer(4096, nullptr, &buffer), kVyroResultOk,
               "a shared buffer made here");
  void* address = nullptr;
  ExpectResult(t.MapBuffer(buffer, 0, 4096, nullptr, &address), kVyroResultOk, "map it");
  if (address) std::memcpy(address, kChildBytes, sizeof(kChildBytes));
  if (send) {
    VyroHandle duplicate = 0;
    ExpectResult(t.DuplicateBufferHandle(buffer, nullptr, &duplicate), kVyroResultOk,
                 "duplicate it");
    Write(pipe, "take buffer", duplicate);
    ExpectRead(pipe, "written");
    Expect(address && std::memcmp(address, "seen", 5) == 0, "the parent's bytes are seen here");
  } else {
    Expect(address && std::memcmp(address, kChildBytes, sizeof(kChildBytes)) == 0,
           "the mapping holds what was written");
    Write(pipe, "a buffer of its own");
    if (!hasty) ExpectRead(pipe, "send it");
    Write(pipe, "take buffer", buffer);
    buffer = 0;  // went with the message
    Expect(PeerClosed(pipe), "the parent drops this process for the section");
  }
  if (send) Write(pipe, "done");
  if (address) t.UnmapBuffer(address);
  t.Close(pipe);
  if (buffer) t.Close(buffer);
  Shutdown();
}

// A direct channel without the child's process: the child's broker pipe
// cannot reach the parent, so the invitation ends through its error
// handler and the parent's end sees closure.
void ParentDirectWithoutProcess() {
  Initialize(true);
  Invited child = Invite("child-direct-refused", "pipe", kVyroTransportTypeDirectChannel, false);
  Expect(PeerClosed(child.pipe), "the attached end sees its peer closed");
  Expect(::WaitForSingleObject(g_disconnected_event, kWaitMs) == WAIT_OBJECT_0,
         "the invitation's handler hears that it is gone");
  Expect(g_errors == 1 && !g_error_text.empty(),
         "the error handler hears why (\"" + g_error_text + "\")");
  Expect(g_disconnects == 1, "and once that the invitation is gone");
  t.Close(child.pipe);
  FinishChild(child.child, "child");
  Shutdown();
}

void ChildRefused(HANDLE transport, uint32_t type) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, type, "pipe");
  Expect(PeerClosed(pipe), "the child's end sees the inviter gone");
  t.Close(pipe);
  Shutdown();
}

// A host that gives the invitee's process as a handle without the right to
// duplicate handles: no pipe can be moved into the invitee, so the
// invitation ends through its error handler, for the broker pipe and for a
// direct channel alike, and this process goes on. The invitee's wait for
// its broker initialisation ends with the broker pipe.
void ParentProcessWithoutDuplication() {
  Initialize(true);
  for (const uint32_t type : {0u, static_cast<uint32_t>(kVyroTransportTypeDirectChannel)}) {
    const std::string how = type == 0 ? " (broker pipe)" : " (direct channel)";
    g_errors = 0;
    Invited child = Invite(type == 0 ? "child-refused" : "child-direct-refused", "pipe", type,
                           true, 0, GivenProcess::kWithoutDuplication);
    Expect(PeerClosed(child.pipe), "the attached end sees its peer closed" + how);
    Expect(g_errors == 1 && g_error_text == "Unable to establish Vyro channel",
           "the error handler hears why (\"" + g_error_text + "\")" + how);
    t.Close(child.pipe);
    FinishChild(child.child, "child" + how);
  }
  Shutdown();
}

// Peers that join and then say nothing. Each wait that lasts until such a
// peer speaks must end once its process is ended: the test ends it
// (TerminateProcess) as soon as the child says, through an event, that the
// wait can only be on it; when that word does not come, it ends the child
// anyway after the watchdog's time, and the check fails.

// Reads or writes `size` bytes on an overlapped pipe and waits for the end.
bool PipeIo(HANDLE pipe, bool write, void* data, DWORD size, DWORD* done) {
  OVERLAPPED io = {};
  io.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &io)
                             : ::ReadFile(pipe, data, size, nullptr, &io);
  const bool ok = (started || ::GetLastError() == ERROR_IO_PENDING) &&
                  ::GetOverlappedResult(pipe, &io, done, TRUE);
  ::CloseHandle(io.hEvent);
  return ok;
}

struct Ender {
  HANDLE child = nullptr;
  HANDLE ready = nullptr;
  HANDLE thread = nullptr;
  bool ready_came = false;
};

DWORD WINAPI EndChildWhenReady(void* context) {
  auto* ender = static_cast<Ender*>(context);
  ender->ready_came = ::WaitForSingleObject(ender->ready, kWaitMs) == WAIT_OBJECT_0;
  ::TerminateProcess(ender->child, 0);
  return 0;
}

// Starts `role` on a new pipe pair with an inheritable event it sets when
// ready, and a thread that ends it then. Returns the host's end of the pipe.
HANDLE StartSilentChild(const std::string& role, Ender* ender) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  ender->ready = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  PipePair pair = MakePipePair();
  ender->child =
      StartChild(role, pair.remote, std::to_string(reinterpret_cast<uintptr_t>(ender->ready)));
  ::CloseHandle(pair.remote);
  if (ender->child) ender->thread = ::CreateThread(nullptr, 0, &EndChildWhenReady, ender, 0, nullptr);
  return pair.local;
}

void FinishSilentChild(Ender* ender, const std::string& what) {
  if (ender->thread) {
    ::WaitForSingleObject(ender->thread, INFINITE);  // bounded by kWaitMs
    ::CloseHandle(ender->thread);
  }
  Expect(ender->ready_came, "the silent peer said it was ready (" + what + ")");
  FinishChild(ender->child, "silent peer (" + what + ")");
  ::CloseHandle(ender->ready);
}

// As the broker client of silent inviters: accepting over a broker pipe
// that never carries the initialisation, then creating a shared buffer and
// a data pipe while the broker, which sent the initialisation, never
// answers the request. Each wait ends when the peer's process is ended,
// with the invitation's pipes closed or 8.
void SilentPeersOfClient() {
  Initialize(false);
  {
    Ender ender;
    const HANDLE transport = StartSilentChild("silent-inviter", &ender);
    const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
    Expect(PeerClosed(pipe), "accepting ends with the inviter, whose pipe is closed");
    t.Close(pipe);
    FinishSilentChild(&ender, "inviter");
  }
  for (const bool data_pipe : {false, true}) {
    const std::string what = data_pipe ? "a data pipe" : "a shared buffer";
    Ender ender;
    const HANDLE transport = StartSilentChild("silent-broker", &ender);
    const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
    VyroHandle a = 0, b = 0;
    const VyroResult result = data_pipe ? t.CreateDataPipe(nullptr, &a, &b)
                                        : t.CreateSharedBuffer(4096, nullptr, &a);
    ExpectResult(result, kVyroResultResourceExhausted,
                 what + " waiting for a silent broker ends with it");
    t.Close(pipe);
    FinishSilentChild(&ender, "broker asked for " + what);
  }
  Shutdown();
}

DWORD WINAPI EndSilentRoleAfterWatchdog(void*) {
  ::Sleep(kChildMs);
  ::ExitProcess(3);
}

// The silent inviter holds its end of the pipe and says nothing.
void SilentInviter(HANDLE ready) {
  ::CreateThread(nullptr, 0, &EndSilentRoleAfterWatchdog, nullptr, 0, nullptr);
  ::SetEvent(ready);
  ::Sleep(INFINITE);
}

// The silent broker sends the initialisation by pipe name (the bytes a
// broker host writes), lets the client connect, reads its request for
// shared memory and never answers it.
void SilentBroker(HANDLE transport, HANDLE ready) {
  ::CreateThread(nullptr, 0, &EndSilentRoleAfterWatchdog, nullptr, 0, nullptr);
  const std::wstring name = std::to_wstring(::GetCurrentProcessId()) + L".1";
  const HANDLE server = ::CreateNamedPipeW(
      (L"\\\\.\\pipe\\vyro." + name).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 5000,
      nullptr);
  Expect(server != INVALID_HANDLE_VALUE, "make the node channel's server pipe");
  OVERLAPPED connect = {};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::ConnectNamedPipe(server, &connect);

  // Channel header {u32 size, u16 header size 16, u16 type 1, u16 no
  // handles, 6 zero bytes}, then {u32 kBrokerInit 0, u32 0, u32 units} and
  // the name in UTF-16.
  const uint32_t units = static_cast<uint32_t>(name.size());
  std::vector<char> init(16 + 12 + 2 * units, 0);
  const uint32_t size = static_cast<uint32_t>(init.size());
  const uint16_t header_size = 16, normal = 1;
  std::memcpy(&init[0], &size, 4);
  std::memcpy(&init[4], &header_size, 2);
  std::memcpy(&init[6], &normal, 2);
  std::memcpy(&init[16 + 8], &units, 4);
  for (uint32_t i = 0; i < units; ++i) {
    const uint16_t unit = static_cast<uint16_t>(name[i]);
    std::memcpy(&init[16 + 12 + 2 * i], &unit, 2);
  }
  DWORD done = 0;
  Expect(PipeIo(transport, true, init.data(), size, &done) && done == size,
         "write the broker initialisation");
  char request[256];
  Expect(PipeIo(transport, false, request, sizeof(request), &done) && done == 16 + 12,
         "read a request for shared memory");
  ::SetEvent(ready);
  ::Sleep(INFINITE);
}

// Shut-down with a pipe end in transit to a peer that joined and then went
// silent (its process suspended): the end stays a proxy here until that
// peer is gone, and shut-down waits for it; it ends once the process is
// ended.
void ShutdownWithSilentPeer() {
  Initialize(true);
  Invited child = Invite("child-joins", "pipe", 0, true);
  ExpectRead(child.pipe, "joined");
  using SuspendFunction = LONG(NTAPI*)(HANDLE);
  const auto suspend = reinterpret_cast<SuspendFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess"));
  Expect(suspend && suspend(child.child) == 0, "suspend the child");
  VyroHandle c0 = 0, c1 = 0;
  t.CreateMessagePipe(nullptr, &c0, &c1);
  Write(child.pipe, "take c", c1);
  Ender ender;
  ender.child = child.child;
  ender.ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ender.thread = ::CreateThread(nullptr, 0, &EndChildWhenReady, &ender, 0, nullptr);
  ::SetEvent(ender.ready);
  Shutdown();
  ::WaitForSingleObject(ender.thread, INFINITE);  // bounded by kWaitMs
  ::CloseHandle(ender.thread);
  ::CloseHandle(ender.ready);
  FinishChild(child.child, "silent child");
}

void ChildJoins(HANDLE transport) {
  ::CreateThread(nullptr, 0, &EndSilentRoleAfterWatchdog, nullptr, 0, nullptr);
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  Write(pipe, "joined");
  ::Sleep(INFINITE);
}

// Three processes: the broker invites a child, which invites a grandchild;
// the grandchild joins the broker through the child. A pipe end of the
// broker's travels through the child to the grandchild, which then talks
// to the broker directly.
void BrokerOfThree() {
  Initialize(true);
  Invited child = Invite("middle", "pipe", 0, true);
  VyroHandle b0 = 0, b1 = 0;
  t.CreateMessagePipe(nullptr, &b0, &b1);
  Write(child.pipe, "for the grandchild", b1);
  ExpectRead(b0, "grandchild to broker");
  Write(b0, "broker to grandchild");
  ExpectRead(child.pipe, "done");
  for (VyroHandle h : {child.pipe, b0}) t.Close(h);
  FinishChild(child.child, "middle");
  Shutdown();
}

void Middle(HANDLE transport) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  const VyroHandle b = ExpectReadWithHandle(pipe, "for the grandchild");
  Invited grandchild = Invite("grandchild", "g", 0, true);
  ExpectRead(grandchild.pipe, "grandchild to middle");
  Write(grandchild.pipe, "middle to grandchild", b);
  ExpectRead(grandchild.pipe, "done");
  t.Close(grandchild.pipe);
  FinishChild(grandchild.child, "grandchild");
  Write(pipe, "done");
  t.Close(pipe);
  Shutdown();
}

void Grandchild(HANDLE transport) {
  Initialize(false);
  const VyroHandle g = AcceptAndExtract(transport, 0, "g");
  Write(g, "grandchild to middle");
  const VyroHandle b = ExpectReadWithHandle(g, "middle to grandchild");
  Write(b, "grandchild to broker");
  ExpectRead(b, "broker to grandchild");
  Write(g, "done");
  for (VyroHandle h : {g, b}) t.Close(h);
  Shutdown();
}

// Two clients of the broker, which holds both ends of a pipe and gives one
// to each: the clients are introduced, and a message carrying a pipe end
// is relayed through the broker.
void BrokerOfTwo() {
  Initialize(true);
  Invited first = Invite("client-first", "pipe", 0, true);
  Invited second = Invite("client-second", "pipe", 0, true);
  VyroHandle x0 = 0, x1 = 0;
  t.CreateMessagePipe(nullptr, &x0, &x1);
  Write(first.pipe, "x", x0);
  Write(second.pipe, "x", x1);
  ExpectRead(first.pipe, "done");
  ExpectRead(second.pipe, "done");
  for (VyroHandle h : {first.pipe, second.pipe}) t.Close(h);
  FinishChild(first.child, "first client");
  FinishChild(second.child, "second client");
  Shutdown();
}

void Client(HANDLE transport, bool first) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  const VyroHandle x = ExpectReadWithHandle(pipe, "x");
  if (first) {
    Write(x, "hello second");
    VyroHandle y0 = 0, y1 = 0;
    t.CreateMessagePipe(nullptr, &y0, &y1);
    // With a wrapped handle beside the end, the message needs the broker,
    // which holds both processes, to relay it.
    VyroHandle carried[2] = {y1, WrappedEvent()};
    ExpectResult(t.WriteMessage(x, NewMessage("take y and z", carried, 2), nullptr), kVyroResultOk,
                 "write \"take y and z\"");
    ExpectRead(y0, "through y");
    ExpectRead(x, "bye");
    t.Close(y0);
  } else {
    ExpectRead(x, "hello second");
    std::vector<VyroHandle> handles;
    const std::string got = Read(x, &handles);
    Expect(got == "take y and z" && handles.size() == 2,
           "read the relayed message with two handles (got \"" + got + "\")");
    const VyroHandle y = handles.empty() ? 0 : handles[0];
    VyroPlatformHandle z = {sizeof(z), 0, 0};
    ExpectResult(handles.size() == 2 ? t.UnwrapPlatformHandle(handles[1], nullptr, &z)
                                     : kVyroResultUnknown,
                 kVyroResultOk, "unwrap the event");
    Expect(z.value != 0 && ::SetEvent(reinterpret_cast<HANDLE>(z.value)),
           "the event is ours to use");
    Write(y, "through y");
    Write(x, "bye");
    t.Close(y);
  }
  Write(pipe, "done");
  for (VyroHandle h : {pipe, x}) t.Close(h);
  Shutdown();
}

// Starts `role` and connects to it by an isolated invitation.
Invited InviteIsolated(const std::string& role) {
  Invited child;
  PipePair pair = MakePipePair();
  child.child = StartChild(role, pair.remote);
  ::CloseHandle(pair.remote);
  VyroHandle invitation = 0;
  t.CreateInvitation(nullptr, &invitation);
  t.AttachMessagePipeToInvitation(invitation, "only", 4, nullptr, &child.pipe);
  const VyroPlatformHandle record = HandleRecord(pair.local);
  const VyroInvitationTransport transport = Transport(&record, 0);
  const VyroSendInvitationOptions options = {sizeof(options), kVyroInvitationFlagIsolated, "iso",
                                             3, 0};
  ExpectResult(t.SendInvitation(invitation, nullptr, &transport, nullptr, 0, &options),
               kVyroResultOk, "send an isolated invitation");
  return child;
}

// An isolated connection between two brokers.
void IsolatedParent() {
  Initialize(true);
  Invited child = InviteIsolated("isolated-child");
  Write(child.pipe, "isolated hello");
  ExpectRead(child.pipe, "isolated reply");
  t.Close(child.pipe);
  FinishChild(child.child, "isolated child");
  Shutdown();
}

// As a broker, accepts an isolated invitation and extracts its one pipe.
VyroHandle AcceptIsolated(HANDLE transport) {
  Initialize(true);
  const std::string name(4, '\0');
  return AcceptAndExtract(transport, 0, name, kVyroInvitationFlagIsolated);
}

void IsolatedChild(HANDLE transport) {
  const VyroHandle pipe = AcceptIsolated(transport);
  ExpectRead(pipe, "isolated hello");
  Write(pipe, "isolated reply");
  Expect(PeerClosed(pipe), "the parent closes its end");
  t.Close(pipe);
  Shutdown();
}

// A broker client's isolated peer is known to no broker: a message with a
// wrapped handle for it cannot be relayed, so the client drops it itself
// and the pipe closes at it on both sides, instead of the broker dropping
// it unseen and the peer waiting behind it for ever.
void BrokerOfAClientWithAnIsolatedPeer() {
  Initialize(true);
  Invited client = Invite("client-with-isolated-peer", "pipe", 0, true);
  ExpectRead(client.pipe, "done");
  t.Close(client.pipe);
  FinishChild(client.child, "client");
  Shutdown();
}

void ClientWithIsolatedPeer(HANDLE transport) {
  Initialize(false);
  const VyroHandle pipe = AcceptAndExtract(transport, 0, "pipe");
  Invited peer = InviteIsolated("isolated-peer-of-client");
  ExpectRead(peer.pipe, "isolated hello");
  Write(peer.pipe, "before");
  VyroHandle wrapped = WrappedEvent();
  ExpectResult(t.WriteMessage(peer.pipe, NewMessage("wrapped", &wrapped, 1), nullptr),
               kVyroResultOk, "write a wrapped handle to the isolated peer");
  ExpectSendingEndClosed(peer.pipe, "");
  t.Close(peer.pipe);
  FinishChild(peer.child, "isolated peer");
  Write(pipe, "done");
  t.Close(pipe);
  Shutdown();
}

void IsolatedPeerOfClient(HANDLE transport) {
  const VyroHandle pipe = AcceptIsolated(transport);
  Write(pipe, "isolated hello");
  ExpectReceivingEndClosedAfter(pipe, "before");
  t.Close(pipe);
  Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    std::printf("usage: vyro_invitation_host_fixture <case> | <role> <handle>\n");
    return 2;
  }
  HMODULE dll = ::LoadLibraryW(DllPath().c_str());
  auto get_thunks = dll ? reinterpret_cast<VyroGetSystemThunksFunction>(
                              ::GetProcAddress(dll, "VyroGetSystemThunks"))
                        : nullptr;
  if (!get_thunks) {
    std::printf("cannot use vyro_core.dll\n");
    return 2;
  }
  t.size = sizeof(t);
  get_thunks(&t);
  const std::string name = argv[1];
  if (argc >= 3) {
    g_role = name;
    HANDLE transport = HandleArgument(argv[2]);
    if (name == "child-exchange") {
      ChildExchange(transport, 0);
    } else if (name == "child-exchange-direct") {
      ChildExchange(transport, kVyroTransportTypeDirectChannel);
    } else if (name == "child-by-name") {
      ChildByName(transport);
    } else if (name == "child-direct-memory" || name == "child-direct-memory-by-name") {
      ChildDirectMemory(transport, name == "child-direct-memory");
    } else if (name == "child-direct-memory-hasty") {
      ChildDirectMemory(transport, false, true);
    } else if (name == "child-direct-refused") {
      ChildRefused(transport, kVyroTransportTypeDirectChannel);
    } else if (name == "child-refused") {
      ChildRefused(transport, 0);
    } else if (name == "silent-inviter" && argc >= 4) {
      SilentInviter(HandleArgument(argv[3]));
    } else if (name == "silent-broker" && argc >= 4) {
      SilentBroker(transport, HandleArgument(argv[3]));
    } else if (name == "child-joins") {
      ChildJoins(transport);
    } else if (name == "middle") {
      Middle(transport);
    } else if (name == "grandchild") {
      Grandchild(transport);
    } else if (name == "client-first" || name == "client-second") {
      Client(transport, name == "client-first");
    } else if (name == "isolated-child") {
      IsolatedChild(transport);
    } else if (name == "client-with-isolated-peer") {
      ClientWithIsolatedPeer(transport);
    } else if (name == "isolated-peer-of-client") {
      IsolatedPeerOfClient(transport);
    } else {
      std::printf("unknown role %s\n", name.c_str());
      return 2;
    }
  } else if (name == "attach-and-close") {
    AttachAndClose();
  } else if (name == "with-process") {
    ParentWithProcess(0);
  } else if (name == "direct") {
    ParentWithProcess(kVyroTransportTypeDirectChannel);
  } else if (name == "by-name") {
    ParentByName();
  } else if (name == "direct-memory") {
    ParentDirectMemory();
  } else if (name == "direct-without-process") {
    ParentDirectWithoutProcess();
  } else if (name == "silent-peers-of-client") {
    SilentPeersOfClient();
  } else if (name == "shutdown-with-silent-peer") {
    ShutdownWithSilentPeer();
  } else if (name == "process-without-duplication") {
    ParentProcessWithoutDuplication();
  } else if (name == "three-processes") {
    BrokerOfThree();
  } else if (name == "two-clients") {
    BrokerOfTwo();
  } else if (name == "isolated") {
    IsolatedParent();
  } else if (name == "isolated-peer-of-a-client") {
    BrokerOfAClientWithAnIsolatedPeer();
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
