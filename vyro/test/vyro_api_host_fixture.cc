// A host of vyro_core.dll that links no object of the library: it loads the
// DLL from the deliverables directory beside the tests directory, resolves
// VyroGetSystemThunks and drives the library only through the table, as a
// host built by another compiler against vyro_system.h alone would.
//
//   vyro_api_host_fixture <case>
//
// Each case runs in a process of its own (the library's initialisation is
// process-wide), prints one line per check and exits 0 when every check
// holds, 1 otherwise, 2 when the DLL cannot be used at all. The cases
// "small-table" and "small-table-after-initialize" end the process through
// the library's failed check instead.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/public/c/vyro_system.h"
#include "vyro/test/host_support.h"

namespace {

using vyro::host_test::Expect;
using vyro::host_test::ExpectResult;
using vyro::host_test::g_failures;
using vyro::host_test::MarkedForClosingCheck;
using vyro::host_test::ReadText;
using vyro::host_test::WasClosed;

// Null until main stores the address found in the DLL, before it picks a case. GetThunks,
// TableSizes and SmallTable call through it without a null check, so no case may run ahead of that
// assignment.
VyroGetSystemThunksFunction g_get_thunks = nullptr;

// The full table, as a current host asks for it.
VyroSystemThunks GetThunks() {
  VyroSystemThunks thunks = {};
  // The size word is input as well as output: it tells the library how many bytes it may fill, so
  // it has to be set before the call. A table left at size 0 would fall under the minimum that
  // SmallTable shows ending the process.
  thunks.size = sizeof(thunks);
  g_get_thunks(&thunks);
  return thunks;
}

// Whether a thread of this process carries the description "Vyro IPC".
bool IoThreadExists() {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up by name at run time, because older Windows versions do not export this function and
  // a static import would keep the program from loading there. The static local means the lookup
  // happens once, although IoThreadAppears may call this function thousands of times.
  static const auto get_description = reinterpret_cast<GetThreadDescriptionFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription"));
  // False therefore means "not seen": the same answer comes back when the lookup or the snapshot
  // fails.
  if (!get_description) return false;
  // A thread snapshot covers the whole system whatever process id is passed, which is why the loop
  // has to compare each entry's owner with this process.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  THREADENTRY32 entry = {};
  // Thread32First fails unless dwSize holds the size of the structure.
  entry.dwSize = sizeof(entry);
  // Leaves the loop at the first match, so that a later thread with another name cannot overwrite
  // the answer.
  for (BOOL more = ::Thread32First(snapshot, &entry); more && !found;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    // The limited query right is enough to read a description. A thread may have ended since the
    // snapshot was taken; opening it then fails and the entry is skipped.
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    // The call allocates the string and the caller has to release it with LocalFree, match or not.
    // The null start value keeps the comparison and the release away from a string that was never
    // returned.
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(thread, &description)) && description) {
      found = std::wcscmp(description, L"Vyro IPC") == 0;
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return found;
}

// The IO thread names itself once it runs, which may be a little after
// VyroInitialize has returned: waits for that, bounded by the test's time.
bool IoThreadAppears() {
  // Up to 20000 rounds with a sleep of about a millisecond or more in each, so it gives up after
  // some 20 seconds at the earliest. Sleep(1) may last until the next timer tick, which stretches
  // the bound further. When the thread shows up, the wait ends within one round.
  for (int i = 0; i < 20000; ++i) {
    if (IoThreadExists()) return true;
    ::Sleep(1);
  }
  return false;
}

// Gives a record of full length with everything but the flags zeroed. InitializeOptionSizes
// shortens struct_size afterwards to make the library stop reading earlier.
VyroInitializeOptions InitializeOptions(uint32_t flags) {
  VyroInitializeOptions options = {};
  options.struct_size = sizeof(options);
  options.flags = flags;
  return options;
}

// The table for 336, 376 and 1000 bytes offered: the slots the caller can
// take are filled, nothing past them is touched, and the size word reads
// 376 with zero padding whatever was offered.
void TableSizes() {
  // The reference table: each buffer filled below is compared with it, which works because the
  // library hands out the same function addresses on every call in a process.
  const VyroSystemThunks full = GetThunks();
  // 336 is 8 bytes of header plus 41 slots of 8 bytes, the smallest table accepted; 376 is the
  // header plus all 46 slots; 1000 stands for a caller that knows a longer table than this library
  // has.
  for (uint32_t offered : {336u, 376u, 1000u}) {
    const std::string name = "offered " + std::to_string(offered);
    // The buffer is longer than the largest offer, so there are marked bytes past the end of every
    // table. 0xAB is the mark that the last check of the round looks for.
    std::vector<uint8_t> buffer(1100, 0xAB);
    // Writes the 4-byte size word alone. The padding behind it still holds 0xAB, so a padding of 0
    // after the call shows that the library wrote it.
    std::memcpy(buffer.data(), &offered, sizeof(offered));
    auto* thunks = reinterpret_cast<VyroSystemThunks*>(buffer.data());
    Expect(g_get_thunks(thunks) == thunks, name + ": returns the caller's table");
    Expect(thunks->size == kVyroSystemThunksSize, name + ": size word reads 376");
    Expect(thunks->padding == 0, name + ": padding reads 0");
    // The smaller of the two sizes: 336 gives 336, while 376 and 1000 both give 376. For the offer
    // of 1000 the bytes from 376 to 1099 must therefore still hold the mark.
    const size_t copied = offered < kVyroSystemThunksSize ? offered : kVyroSystemThunksSize;
    // The comparison skips the 8 header bytes, which were checked just before, and covers 328
    // bytes, or 41 slots, for the offer of 336, and 368 bytes, or 46 slots, for the others.
    Expect(std::memcmp(buffer.data() + 8, reinterpret_cast<const uint8_t*>(&full) + 8,
                       copied - 8) == 0,
           name + ": the slots it can take are the library's");
    bool untouched = true;
    // Folds the bytes into one flag so that each size prints a single line instead of hundreds.
    for (size_t i = copied; i < buffer.size(); ++i) untouched &= buffer[i] == 0xAB;
    Expect(untouched, name + ": nothing past them is written");
  }
  // Reads the table as an array of pointers that begins at its first slot. This relies on the
  // slots being pointer-sized and lying next to each other; the bound of 46 is (376 - 8) / 8 and
  // has to grow with the table.
  const void* const* slots = reinterpret_cast<const void* const*>(&full.Initialize);
  bool all_set = true;
  for (int i = 0; i < 46; ++i) all_set &= slots[i] != nullptr;
  Expect(all_set, "all 46 slots are filled");
}

// The entries before, during and after an initialisation, and a second
// initialisation after shut-down.
void InitializeAndShutdown() {
  const VyroSystemThunks thunks = GetThunks();
  // The order of calls in this function is the test: each expected result depends on the state the
  // calls before it left behind, so a step cannot be moved or dropped alone.
  const VyroInitializeOptions load_only = InitializeOptions(kVyroInitializeFlagLoadOnly);
  const VyroInitializeOptions full = InitializeOptions(0);
  // A record that says it is 4 bytes long and so ends before its second word. It is used twice,
  // while the library runs and after it has stopped.
  const VyroShutdownOptions short_shutdown = {4, 0};
  VyroHandle handle = 0;

  const VyroTimeTicks first = thunks.GetTickTimeNow();
  Expect(first != 0 && thunks.GetTickTimeNow() >= first, "the clock reads before initialise");
  // No Core yet: entries other than these three answer 9.
  ExpectResult(thunks.Close(1), kVyroResultFailedPrecondition, "close before initialise");
  // The handler and the out pointer are both valid, so the answer can come only from the library
  // not being initialised.
  ExpectResult(thunks.CreateWatcher([](const VyroWatcherEvent*) {}, nullptr, &handle),
               kVyroResultFailedPrecondition, "create watcher before initialise");
  ExpectResult(thunks.SetDefaultProcessErrorHandler(nullptr, nullptr),
               kVyroResultFailedPrecondition, "set error handler before initialise");
  ExpectResult(thunks.Shutdown(nullptr), kVyroResultFailedPrecondition,
               "shut down before initialise");

  // Load-only is a first stage that can be taken once. Repeating it answers "already exists", yet
  // it does not stand in the way of the full initialisation that follows.
  ExpectResult(thunks.Initialize(&load_only), kVyroResultOk, "load-only");
  ExpectResult(thunks.Initialize(&load_only), kVyroResultAlreadyExists, "second load-only");
  // Still the answer from before initialisation: load-only sets up no handle table that a Close
  // could look in.
  ExpectResult(thunks.Close(1), kVyroResultFailedPrecondition, "close after load-only");
  Expect(!IoThreadExists(), "no IO thread after load-only");

  ExpectResult(thunks.Initialize(&full), kVyroResultOk, "full");
  Expect(IoThreadAppears(), "the IO thread runs after a full initialise");
  ExpectResult(thunks.Initialize(&full), kVyroResultFailedPrecondition, "second full");
  // The same call answered "already exists" before the full initialisation. While the library
  // runs, that state decides first, whatever the options ask for, and null options fare no better.
  ExpectResult(thunks.Initialize(&load_only), kVyroResultFailedPrecondition,
               "load-only while running");
  ExpectResult(thunks.Initialize(nullptr), kVyroResultFailedPrecondition,
               "null options while running");

  ExpectResult(thunks.CreateWatcher([](const VyroWatcherEvent*) {}, nullptr, &handle),
               kVyroResultOk, "create watcher");
  // Handle values count up from 1 in each Core. The check after the second initialisation relies
  // on this to show that a new table was made.
  Expect(handle == 1, "the first handle is 1");
  ExpectResult(thunks.Close(handle), kVyroResultOk, "close");
  ExpectResult(thunks.Close(handle), kVyroResultInvalidArgument, "close again");

  // A bad record is refused before the running state is looked at: it gives the same answer here
  // and again after shut-down, where null options get "failed precondition". The refusal stops
  // nothing, as the successful shut-down that follows shows.
  ExpectResult(thunks.Shutdown(&short_shutdown), kVyroResultInvalidArgument,
               "4-byte shut-down options while running");
  ExpectResult(thunks.Shutdown(nullptr), kVyroResultOk, "shut down");
  // Checked at once and without waiting, so the thread has to be gone by the time Shutdown
  // returns. Only its appearance is allowed to lag.
  Expect(!IoThreadExists(), "the IO thread is gone after shut-down");
  ExpectResult(thunks.Shutdown(nullptr), kVyroResultFailedPrecondition, "shut down again");
  ExpectResult(thunks.Shutdown(&short_shutdown), kVyroResultInvalidArgument,
               "4-byte shut-down options while not running");

  // Null options count as no flags, which means a full initialisation. No new load-only step is
  // needed after a shut-down.
  ExpectResult(thunks.Initialize(nullptr), kVyroResultOk, "full again, null options");
  Expect(IoThreadAppears(), "the IO thread runs again");
  ExpectResult(thunks.CreateWatcher([](const VyroWatcherEvent*) {}, nullptr, &handle),
               kVyroResultOk, "create watcher in the new Core");
  Expect(handle == 1, "the new Core's first handle is 1");
  ExpectResult(thunks.Initialize(&load_only), kVyroResultFailedPrecondition,
               "load-only while running again");
  ExpectResult(thunks.Shutdown(nullptr), kVyroResultOk, "shut down the second time");
  Expect(!IoThreadExists(), "the IO thread is gone again");
  // Shutdown undoes the full stage only. The load-only stage lasts as long as the process, so
  // asking for it again still answers "already exists".
  ExpectResult(thunks.Initialize(&load_only), kVyroResultAlreadyExists,
               "load-only after shut-down");
}

// The initialisation options are read within their struct_size only: 24
// bytes carry the flags (argc and argv need 32), a record too short for its
// flags word has none.
void InitializeOptionSizes() {
  const VyroSystemThunks thunks = GetThunks();
  VyroInitializeOptions load_only = InitializeOptions(kVyroInitializeFlagLoadOnly);
  // Cuts the record off after its flags. The memory behind it is still a whole structure, so what
  // is tested is the library respecting struct_size.
  load_only.struct_size = 24;
  load_only.argc = 3;  // not read: the record ends before it
  ExpectResult(thunks.Initialize(&load_only), kVyroResultOk, "load-only in 24 bytes");
  Expect(!IoThreadExists(), "no IO thread: the flag was read");
  // The flags word still holds load-only but now lies outside the record. Had the library read it,
  // the answer would have been "already exists", because the load-only stage was taken just above,
  // and no IO thread would start.
  load_only.struct_size = 4;
  // Initialize accepts a record that is too short and treats it as one without flags. The entries
  // in OptionsAndFlags refuse a short record instead.
  ExpectResult(thunks.Initialize(&load_only), kVyroResultOk,
               "a 4-byte record initialises fully");
  Expect(IoThreadAppears(), "the IO thread runs: the flags past the record were not read");
  ExpectResult(thunks.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// For watchers that only have to exist, where a case does not look at events.
void NoopHandler(const VyroWatcherEvent*) {}

// Options records one byte short of their minimum, and flags outside each
// entry's defined set. Every entry is reached with a handle that is in the
// table (a watcher), so that only the options decide.
void OptionsAndFlags() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  VyroHandle w = 0;
  // One watcher serves the whole table of cases. It is a valid handle of the wrong kind for data,
  // buffer and quota entries, so once the options pass, these entries still have a known reason to
  // refuse.
  ExpectResult(t.CreateWatcher(&NoopHandler, nullptr, &w), kVyroResultOk, "a watcher");

  // The common header is 8 bytes, a size and a flags word. 7 is the longest length that must be
  // refused and 8 the shortest that must be accepted.
  VyroOptionsHeader size7 = {7, 0};
  VyroOptionsHeader size8 = {8, 0};
  // The flags lie past the 4 bytes the record claims. Reading them would bring the undefined-flags
  // answer, as one undefined flag does in the last case of the table, so success shows that they
  // were ignored.
  VyroOptionsHeader size4_junk = {4, 0xFFFF};
  // One byte short of 16, with an element size of 1, so that the element size check exercised in
  // Entries is not what refuses it.
  VyroCreateDataPipeOptions pipe15 = {15, 0, 1, 0};
  // One byte short of the 24 bytes that this record needs.
  VyroSendInvitationOptions invite23 = {23, 0, nullptr, 0, 0};
  VyroHandle out = 0;
  VyroMessageHandle message = 0;
  uint32_t count = 0;
  uint64_t value = 0;
  void* pointer = nullptr;
  const void* const_pointer = nullptr;
  VyroWatcherEvent events[1] = {};
  VyroSharedBufferInfo info = {sizeof(info), 0, 0};
  const VyroPlatformHandle no_handle = {sizeof(VyroPlatformHandle), 0, 0};
  // A well-formed transport record of type 0 with one handle record behind it, so that the options
  // of the send and accept entries are what is at fault.
  const VyroInvitationTransport transport = {sizeof(VyroInvitationTransport), 0, 1, 0,
                                             &no_handle};
  auto with = [](uint32_t flags) { return VyroOptionsHeader{8, flags}; };
  // Chosen around the edge of each entry's defined set. ReadData takes 15 and refuses 16, so its
  // flags fill the low four bits; WriteData takes 1 and refuses 2. An accepted flag then runs into
  // the watcher being no data pipe and gives 3 in place of 12.
  VyroOptionsHeader f1 = with(1), f2 = with(2), f15 = with(15), f16 = with(16);

  // Holds the answer of a call that was already made, next to the answer it should have given.
  struct Case {
    const char* name;
    VyroResult actual;
    VyroResult expected;
  };
  // The calls run while this array is being built, in the order written, as a braced list
  // guarantees. All of them are over before the loop below prints its first line, and they share
  // the out variables above, so no case may depend on a value that another one left there.
  const Case cases[] = {
      // Short records: 3.
      {"create message, 7 bytes", t.CreateMessage(&size7, &message), 3},
      {"serialize message, 7 bytes", t.SerializeMessage(1, &size7), 3},
      {"append message data, 7 bytes",
       t.AppendMessageData(1, 0, nullptr, 0, &size7, nullptr, nullptr), 3},
      {"get message data, 7 bytes",
       t.GetMessageData(1, &size7, nullptr, nullptr, nullptr, nullptr), 3},
      {"set message context, 7 bytes", t.SetMessageContext(1, 1, nullptr, nullptr, &size7), 3},
      {"get message context, 7 bytes", t.GetMessageContext(1, &size7, &value), 3},
      {"create data pipe, 15 bytes", t.CreateDataPipe(&pipe15, &out, &out), 3},
      {"write data, 7 bytes", t.WriteData(w, nullptr, &count, &size7), 3},
      {"begin write data, 7 bytes", t.BeginWriteData(w, &size7, &pointer, &count), 3},
      {"end write data, 7 bytes", t.EndWriteData(w, 0, &size7), 3},
      {"read data, 7 bytes", t.ReadData(w, &size7, nullptr, &count), 3},
      {"begin read data, 7 bytes", t.BeginReadData(w, &size7, &const_pointer, &count), 3},
      {"end read data, 7 bytes", t.EndReadData(w, 0, &size7), 3},
      {"map buffer, 7 bytes", t.MapBuffer(w, 0, 1, &size7, &pointer), 3},
      {"get buffer info, 7 bytes", t.GetBufferInfo(w, &size7, &info), 3},
      {"create watcher, 7 bytes", t.CreateWatcher(&NoopHandler, &size7, &out), 3},
      {"add watch, 7 bytes", t.AddWatch(w, w, 1, 1, 1, &size7), 3},
      {"remove watch, 7 bytes", t.RemoveWatch(w, 1, &size7), 3},
      {"arm watcher, 7 bytes", t.ArmWatcher(w, &size7, &count, events), 3},
      {"create invitation, 7 bytes", t.CreateInvitation(&size7, &out), 3},
      {"attach pipe, 7 bytes", t.AttachMessagePipeToInvitation(w, "a", 1, &size7, &out), 3},
      {"extract pipe, 7 bytes", t.ExtractMessagePipeFromInvitation(w, "a", 1, &size7, &out), 3},
      {"send invitation, 23 bytes",
       t.SendInvitation(w, nullptr, &transport, nullptr, 0, &invite23), 3},
      {"accept invitation, 7 bytes", t.AcceptInvitation(&transport, &size7, &out), 3},
      {"set quota, 7 bytes", t.SetQuota(w, 0, 1, &size7), 3},
      {"query quota, 7 bytes", t.QueryQuota(w, 0, &size7, &value, &value), 3},
      // 8 bytes are enough: what answers then is the watcher, which has no
      // data, buffers or quotas (3), or the message made.
      {"write data, 8 bytes", t.WriteData(w, nullptr, &count, &size8), 3},
      {"end write data, 8 bytes", t.EndWriteData(w, 0, &size8), 3},
      {"read data, 8 bytes", t.ReadData(w, &size8, nullptr, &count), 3},
      {"set quota, 8 bytes", t.SetQuota(w, 0, 1, &size8), 3},
      {"create message, 8 bytes", t.CreateMessage(&size8, &message), 0},
      // The shared buffer's options are read from 4 bytes on, their flags
      // only from 8.
      {"create shared buffer, 3 bytes",
       [&] {
         // Kept inside a lambda because a record of 3 bytes is needed just once. It lies below the
         // 4 bytes at which this entry starts to accept a record.
         VyroOptionsHeader size3 = {3, 0};
         return t.CreateSharedBuffer(1, &size3, &out);
       }(),
       3},
      {"create shared buffer, 4 bytes and junk flags", t.CreateSharedBuffer(1, &size4_junk, &out),
       0},
      // Undefined flags: 12.
      {"write data, flags 2", t.WriteData(w, nullptr, &count, &f2), 12},
      {"write data, flags 1", t.WriteData(w, nullptr, &count, &f1), 3},
      {"read data, flags 16", t.ReadData(w, &f16, nullptr, &count), 12},
      {"read data, flags 15", t.ReadData(w, &f15, nullptr, &count), 3},
      {"end write data, flags 1", t.EndWriteData(w, 0, &f1), 12},
      {"begin read data, flags 1", t.BeginReadData(w, &f1, &const_pointer, &count), 12},
      {"end read data, flags 1", t.EndReadData(w, 0, &f1), 12},
      {"map buffer, flags 1", t.MapBuffer(w, 0, 1, &f1, &pointer), 12},
      {"get buffer info, flags 1", t.GetBufferInfo(w, &f1, &info), 12},
      {"create shared buffer, flags 1", t.CreateSharedBuffer(1, &f1, &out), 12},
  };
  for (const Case& c : cases) ExpectResult(c.actual, c.expected, c.name);
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// Counts calls of the process-wide handler. Entries expects it to stay at 0, so any report that
// strays there shows up.
int g_default_errors = 0;
void RecordError(const VyroProcessErrorDetails*) { ++g_default_errors; }

int g_invitation_errors = 0;
bool g_invitation_error_disconnected = false;
// Compares every field of the report, including the context 77 that Entries passes to
// SendInvitation. The flag is overwritten by each call, which is why the check there looks at the
// count too.
void RecordInvitationError(uint64_t context, const VyroProcessErrorDetails* details) {
  ++g_invitation_errors;
  g_invitation_error_disconnected = context == 77 && details->struct_size == 24 &&
                                    details->flags == kVyroProcessErrorFlagDisconnected &&
                                    details->error_message_length == 0 &&
                                    details->error_message == nullptr;
}

// The handle entries and the argument checks that decide before any part of
// the core this build lacks is reached.
void Entries() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  VyroHandle w1 = 0;
  VyroHandle w2 = 0;
  ExpectResult(t.CreateWatcher(&NoopHandler, nullptr, &w1), kVyroResultOk, "watcher 1");
  ExpectResult(t.CreateWatcher(&NoopHandler, nullptr, &w2), kVyroResultOk, "watcher 2");
  // The numbers matter further down: 99 is used as a handle that was never given out, and the
  // third watcher is expected to be number 3.
  Expect(w1 == 1 && w2 == 2, "handles count up from 1");
  ExpectResult(t.CreateWatcher(nullptr, nullptr, &w2), kVyroResultInvalidArgument,
               "a watcher needs a handler");
  ExpectResult(t.CreateWatcher(&NoopHandler, nullptr, nullptr), kVyroResultInvalidArgument,
               "a watcher needs an out pointer");

  // Starts with bits set in both words, so the zeros expected from the successful query must have
  // been written by the library.
  VyroSignalsState state = {7, 7};
  ExpectResult(t.QuerySignalsState(w1, nullptr), kVyroResultInvalidArgument,
               "signals without a state pointer");
  ExpectResult(t.QuerySignalsState(99, &state), kVyroResultInvalidArgument,
               "signals of a handle not in the table");
  ExpectResult(t.QuerySignalsState(w1, &state), kVyroResultOk, "signals of a watcher");
  Expect(state.satisfied_signals == 0 && state.satisfiable_signals == 0,
         "a watcher has no signals");

  // AddWatch takes two handles, the watcher and what it watches. Each is replaced by an unknown
  // one in turn while the other stays valid.
  ExpectResult(t.AddWatch(99, w1, 1, 1, 1, nullptr), kVyroResultInvalidArgument,
               "add watch on a watcher not in the table");
  ExpectResult(t.AddWatch(w1, 99, 1, 1, 1, nullptr), kVyroResultInvalidArgument,
               "add watch of a handle not in the table");
  ExpectResult(t.RemoveWatch(99, 1, nullptr), kVyroResultInvalidArgument,
               "remove watch on a watcher not in the table");

  ExpectResult(t.SetDefaultProcessErrorHandler(&RecordError, nullptr), kVyroResultOk,
               "set the error handler");
  // Setting the same function again is refused just like a different one would be replaced: the
  // slot has to be cleared with null first. The last call of the group leaves the handler in place
  // so that the end of this function can show it was not called.
  ExpectResult(t.SetDefaultProcessErrorHandler(&RecordError, nullptr),
               kVyroResultAlreadyExists, "set it again");
  ExpectResult(t.SetDefaultProcessErrorHandler(nullptr, nullptr), kVyroResultOk, "clear it");
  ExpectResult(t.SetDefaultProcessErrorHandler(&RecordError, nullptr), kVyroResultOk,
               "set it after clearing");

  // Fusing anything but two message pipes closes what it removed.
  ExpectResult(t.FuseMessagePipes(w1, w1, nullptr), kVyroResultInvalidArgument,
               "fuse a handle with itself");
  ExpectResult(t.Close(w1), kVyroResultInvalidArgument, "which closed it");
  // The valid handle is used up even though its partner does not exist. A caller cannot keep using
  // an end after a failed fuse.
  ExpectResult(t.FuseMessagePipes(w2, 99, nullptr), kVyroResultInvalidArgument,
               "fuse with a handle not in the table");
  ExpectResult(t.Close(w2), kVyroResultInvalidArgument, "which closed the other");

  VyroHandle w3 = 0;
  ExpectResult(t.CreateWatcher(&NoopHandler, nullptr, &w3), kVyroResultOk, "watcher 3");
  // Two closed watchers and two refused creations lie before this one. Number 3 shows that the
  // closed numbers are not given out again and that a refused creation uses none up.
  Expect(w3 == 3, "closed handles are never reused");
  // The address of a local variable serves as an address that MapBuffer never returned.
  ExpectResult(t.UnmapBuffer(&w3), kVyroResultInvalidArgument, "unmap an address never mapped");
  ExpectResult(t.WriteMessage(w3, 0, nullptr), kVyroResultInvalidArgument, "write message 0");
  VyroMessageHandle message = 0;
  ExpectResult(t.ReadMessage(99, nullptr, &message), kVyroResultInvalidArgument,
               "read from a handle not in the table");
  ExpectResult(t.ReadMessage(w3, nullptr, nullptr), kVyroResultInvalidArgument,
               "read without an out pointer");
  ExpectResult(t.DestroyMessage(0), kVyroResultInvalidArgument, "destroy message 0");
  // Context 0 means "no context", so there would be nothing for a serializer to work on.
  // MessageTables makes the matching check with a destructor.
  ExpectResult(t.SetMessageContext(1, 0, [](VyroMessageHandle, uint64_t) {}, nullptr, nullptr),
               kVyroResultInvalidArgument, "context 0 with a serializer");

  // The third field is the element size and the fourth the capacity. Here the element size is 0;
  // the next case asks for elements of 8 bytes in a capacity of 4, which could not hold even one.
  VyroCreateDataPipeOptions pipe = {sizeof(pipe), 0, 0, 0};
  VyroHandle producer = 0;
  VyroHandle consumer = 0;
  ExpectResult(t.CreateDataPipe(&pipe, &producer, &consumer), kVyroResultInvalidArgument,
               "data pipe of element size 0");
  pipe = {sizeof(pipe), 0, 8, 4};
  ExpectResult(t.CreateDataPipe(&pipe, &producer, &consumer), kVyroResultInvalidArgument,
               "data pipe of elements larger than its capacity");

  // The value is -1 as a 32-bit number, the bit pattern of an invalid Windows handle. The record
  // has the same type, 3, as the event records below, so the value is what sets it apart.
  const VyroPlatformHandle no_handle = {sizeof(VyroPlatformHandle), 3, 0xFFFFFFFFull};
  const uint8_t guid[16] = {1};
  const uint8_t zero_guid[16] = {};
  VyroHandle buffer = 0;
  // There is one handle record behind the pointer, so the count of 2 has to settle this case by
  // itself.
  ExpectResult(t.WrapSharedMemoryRegion(&no_handle, 2, 1, guid, 1, nullptr, &buffer),
               kVyroResultInvalidArgument, "wrap a region of two handles");
  ExpectResult(t.WrapSharedMemoryRegion(&no_handle, 1, 1, guid, 1, nullptr, &buffer),
               kVyroResultInvalidArgument, "wrap a region whose handle is -1");
  // A refused wrap closes the handle it was given: each case gets its own.
  auto event = [] {
    // The new event passes through MarkedForClosingCheck first, the counterpart of the WasClosed
    // question asked after the access mode case. The double cast stores the handle as a plain
    // integer in the record's value field.
    return VyroPlatformHandle{
        sizeof(VyroPlatformHandle), 3,
        reinterpret_cast<uintptr_t>(
            MarkedForClosingCheck(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))};
  };
  const VyroPlatformHandle zero_guid_event = event();
  ExpectResult(t.WrapSharedMemoryRegion(&zero_guid_event, 1, 1, zero_guid, 1, nullptr, &buffer),
               kVyroResultInvalidArgument, "wrap a region with a zero guid");
  // Everything else about this call is valid, including the guid, so access mode 3 is the one
  // reason left for the refusal.
  const VyroPlatformHandle mode3_event = event();
  ExpectResult(t.WrapSharedMemoryRegion(&mode3_event, 1, 1, guid, 3, nullptr, &buffer),
               kVyroResultInvalidArgument, "wrap a region of access mode 3");
  // The value goes through uintptr_t because the record stores it as an integer, whose width need
  // not be that of a pointer.
  Expect(WasClosed(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(mode3_event.value))),
         "the refused handle was closed");
  // Unwrapping takes the handle out of the table before its kind is known to fit, so the watcher
  // is lost although the call fails. The Close that follows proves it.
  ExpectResult(t.UnwrapSharedMemoryRegion(w3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr),
               kVyroResultInvalidArgument, "unwrap a watcher as a region");
  ExpectResult(t.Close(w3), kVyroResultInvalidArgument, "which removed it");

  // A transport of an unknown type, and one without a handle; the
  // invitation's own error handler hears once that it is gone.
  const VyroInvitationTransport type1 = {sizeof(VyroInvitationTransport), 1, 1, 0, &no_handle};
  VyroHandle invitation = 0;
  ExpectResult(t.AcceptInvitation(&type1, nullptr, &invitation), kVyroResultUnimplemented,
               "accept over a transport of type 1");
  // The missing transport makes the call fail, but the handler passed with it is still called, and
  // before the call returns, because the count is checked at once with no wait. Handle 1 belonged
  // to the first watcher and is already closed.
  ExpectResult(t.SendInvitation(1, nullptr, nullptr, &RecordInvitationError, 77, nullptr),
               kVyroResultInvalidArgument, "send without a transport");
  Expect(g_invitation_errors == 1 && g_invitation_error_disconnected,
         "the error handler heard once that the invitation is gone");
  // The same failure with no handler of its own. The default handler is still set at this point,
  // so the count of 0 below shows that such a failure does not fall back to it.
  ExpectResult(t.SendInvitation(1, nullptr, nullptr, nullptr, 0, nullptr),
               kVyroResultInvalidArgument, "send without a transport or a handler of its own");
  Expect(g_default_errors == 0, "the default handler is not told of an unsent invitation");
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// Message pipes through the table.

// A committed message of `text` with `handles` attached.
VyroMessageHandle NewMessage(const VyroSystemThunks& t, const std::string& text,
                             const VyroHandle* handles = nullptr, uint32_t num_handles = 0) {
  VyroMessageHandle message = 0;
  t.CreateMessage(nullptr, &message);
  // The commit flag finishes the payload in the same call that makes it. Without it the message
  // stays open for appending, and WriteMessage refuses an open message, as MessagePipes shows.
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  // On success the message takes the attached handles over and the caller must not use them any
  // more. The buffer stays writable after the commit, which is what allows the text to be copied
  // in afterwards.
  const VyroResult result = t.AppendMessageData(message, static_cast<uint32_t>(text.size()),
                                                handles, num_handles, &commit, &buffer, nullptr);
  if (result != kVyroResultOk) std::printf("append: %u\n", result);
  // An empty payload gives no buffer to copy into, and memcpy must not be handed a null pointer
  // even for 0 bytes.
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return message;
}

VyroSignalsState Signals(const VyroSystemThunks& t, VyroHandle handle) {
  // Starts with all bits set and ignores the result of the query: if the query fails and writes
  // nothing, the state matches none of the exact values that the cases compare it with.
  VyroSignalsState state = {0xFFFFFFFF, 0xFFFFFFFF};
  t.QuerySignalsState(handle, &state);
  return state;
}

// What the callbacks of the lazy message leave behind for the checks. The counters start at 0 and
// are never reset, which works because a process runs a single case.
int g_serializer_calls = 0;
int g_destructor_calls = 0;
uint64_t g_destroyed_context = 0;
void CountSerialize(VyroMessageHandle, uint64_t) { ++g_serializer_calls; }
void CountDestroy(uint64_t context) {
  ++g_destructor_calls;
  g_destroyed_context = context;
}

int g_reported_errors = 0;
std::string g_reported_error_text;
uint32_t g_reported_error_size = 0;
// Starts at a value that the check does not accept, so the expected 0 must have come from a
// report.
uint32_t g_reported_error_flags = 0xFF;
void RecordReportedError(const VyroProcessErrorDetails* details) {
  ++g_reported_errors;
  g_reported_error_size = details->struct_size;
  g_reported_error_flags = details->flags;
  // The text comes with its length, so it is copied by that length without relying on a
  // terminating null. The copy keeps it available after the handler has returned.
  g_reported_error_text.assign(details->error_message, details->error_message_length);
}

void MessagePipes() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  VyroHandle a0 = 0, a1 = 0;
  ExpectResult(t.CreateMessagePipe(nullptr, &a0, &a1), kVyroResultOk, "create a pipe");
  Expect(a0 == 1 && a1 == 2, "a fresh library numbers its first pipe 1 and 2");

  VyroSignalsState state = Signals(t, a0);
  // 0x37 is the full set of signals a pipe end can ever raise; the watcher cases use the same set
  // as kPipeSignals. Only "writable" holds so far, since nothing is queued and the peer is open.
  Expect(state.satisfied_signals == kVyroSignalWritable && state.satisfiable_signals == 0x37,
         "a new end is writable, everything satisfiable");
  // ReadText turns a failed read into a text with the result number. 17 says that there is nothing
  // yet but something may still come, which differs from the 9 expected later, once the peer is
  // gone.
  Expect(ReadText(t, a1) == "<result 17>", "reading an empty pipe whose peer is open waits");

  // Serialized messages, both ways, in order.
  ExpectResult(t.WriteMessage(a0, NewMessage(t, "hello"), nullptr), kVyroResultOk, "write");
  // A message without bytes still takes its place in the queue and has to be read like any other,
  // which the second read below checks.
  ExpectResult(t.WriteMessage(a0, NewMessage(t, ""), nullptr), kVyroResultOk, "write empty");
  ExpectResult(t.WriteMessage(a1, NewMessage(t, "back"), nullptr), kVyroResultOk, "write back");
  state = Signals(t, a1);
  Expect(state.satisfied_signals == (kVyroSignalReadable | kVyroSignalWritable),
         "a queued message makes the end readable");
  Expect(ReadText(t, a1) == "hello", "the first message arrives first");
  Expect(ReadText(t, a1) == "", "then the empty one");
  Expect(ReadText(t, a0) == "back", "and the other way");

  // A lazy message reaches a peer in this process without serialization.
  VyroMessageHandle lazy = 0;
  // A lazy message carries a context number and callbacks in place of bytes. The serializer is
  // there to make bytes of it on demand, so its counter tells whether the library ever needed
  // them.
  t.CreateMessage(nullptr, &lazy);
  ExpectResult(t.SetMessageContext(lazy, 42, &CountSerialize, &CountDestroy, nullptr),
               kVyroResultOk, "set a context");
  ExpectResult(t.WriteMessage(a0, lazy, nullptr), kVyroResultOk, "write a lazy message");
  VyroMessageHandle read = 0;
  ExpectResult(t.ReadMessage(a1, nullptr, &read), kVyroResultOk, "read it");
  uint64_t context = 0;
  ExpectResult(t.GetMessageContext(read, nullptr, &context), kVyroResultOk, "its context");
  Expect(context == 42 && g_serializer_calls == 0, "the same context, never serialized");
  // Asking for the data does not trigger the serializer: the message stays lazy and the call is
  // refused.
  ExpectResult(t.GetMessageData(read, nullptr, nullptr, nullptr, nullptr, nullptr),
               kVyroResultFailedPrecondition, "a lazy message has no data");
  // The count of exactly 1 also shows that neither writing nor reading ran the destructor: the
  // context moves along with the message and ends with it.
  ExpectResult(t.DestroyMessage(read), kVyroResultOk, "destroy it");
  Expect(g_destructor_calls == 1 && g_destroyed_context == 42,
         "destroying it runs the context's destructor once");

  // Writes that fail still take the message.
  ExpectResult(t.WriteMessage(99, NewMessage(t, "x"), nullptr), kVyroResultInvalidArgument,
               "write to a handle not in the table");
  VyroMessageHandle open = 0;
  t.CreateMessage(nullptr, &open);
  // No commit option is passed, so the payload stays open and the message is not ready to be sent.
  t.AppendMessageData(open, 4, nullptr, 0, nullptr, nullptr, nullptr);
  ExpectResult(t.WriteMessage(a0, open, nullptr), kVyroResultInvalidArgument,
               "write a message still open for appending");
  Expect(ReadText(t, a1) == "<result 17>", "neither arrived");

  // Closing one end: queued messages first, then 9.
  ExpectResult(t.WriteMessage(a0, NewMessage(t, "last"), nullptr), kVyroResultOk, "write last");
  ExpectResult(t.Close(a0), kVyroResultOk, "close an end");
  ExpectResult(t.Close(a0), kVyroResultInvalidArgument, "close it again");
  // With the peer gone the end is no longer writable, but it stays readable as long as the message
  // queued before the close is there.
  state = Signals(t, a1);
  Expect(state.satisfied_signals == (kVyroSignalPeerClosed | kVyroSignalReadable),
         "the other end sees its peer closed with a message queued");
  Expect(ReadText(t, a1) == "last", "the queued message is still read");
  state = Signals(t, a1);
  Expect(state.satisfied_signals == kVyroSignalPeerClosed &&
             state.satisfiable_signals == (kVyroSignalPeerClosed | kVyroSignalQuotaExceeded),
         "then nothing more can become readable");
  Expect(ReadText(t, a1) == "<result 9>", "and a read answers 9");
  // The answer is 9, the same as for reading: the handle itself is still valid, unlike the closed
  // a0 above, which gets "invalid argument".
  ExpectResult(t.WriteMessage(a1, NewMessage(t, "x"), nullptr), kVyroResultFailedPrecondition,
               "a write to a closed peer answers 9");
  ExpectResult(t.Close(a1), kVyroResultOk, "close the other end");
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// The payload capacities of Reserve and a first Append, and GetMessageData's
// checks.
void MessageTables() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  // One row serves both loops below: the size asked for, then the result and the capacity
  // expected. In the second loop the size is that of a first append with no reserve before it.
  struct Reserve {
    uint32_t size;
    VyroResult result;
    uint32_t capacity;
  };
  // Small requests are raised to 120 bytes and larger ones are taken as they are: 0 and 120 both
  // give 120, while 121 gives 121. The last size, 2^32 - 8, is refused with 9, and the capacity
  // keeps the 0 it started with.
  for (const Reserve& c : {Reserve{0, 0, 120}, Reserve{120, 0, 120}, Reserve{121, 0, 121},
                           Reserve{4294967288u, 9, 0}}) {
    VyroMessageHandle message = 0;
    t.CreateMessage(nullptr, &message);
    uint32_t capacity = 0;
    const VyroResult result = t.ReserveMessageCapacity(message, c.size, &capacity);
    Expect(result == c.result && capacity == c.capacity,
           "reserve " + std::to_string(c.size) + " -> " + std::to_string(result) + ", " +
               std::to_string(capacity));
    t.DestroyMessage(message);
  }
  // The same floor applies without a reserve: 10 bytes get a capacity of 120 and 200 bytes get
  // 200.
  for (const Reserve& c : {Reserve{10, 0, 120}, Reserve{200, 0, 200}}) {
    VyroMessageHandle message = 0;
    t.CreateMessage(nullptr, &message);
    uint32_t capacity = 0;
    void* buffer = nullptr;
    const VyroResult result =
        t.AppendMessageData(message, c.size, nullptr, 0, nullptr, &buffer, &capacity);
    Expect(result == c.result && capacity == c.capacity && buffer != nullptr,
           "first append " + std::to_string(c.size) + " -> " + std::to_string(capacity));
    // Appending more grows the payload and keeps what was written.
    std::memset(buffer, 'a', c.size);
    const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                                 kVyroAppendMessageDataFlagCommitSize};
    // Growing may move the payload, so the call replaces the buffer pointer and the old one must
    // not be used again. The sizes add up, 10 + 1000 = 1010 and 200 + 1000 = 1200, and the commit
    // here is what makes the data readable below.
    t.AppendMessageData(message, 1000, nullptr, 0, &commit, &buffer, &capacity);
    void* data = nullptr;
    uint32_t num_bytes = 0;
    t.GetMessageData(message, nullptr, &data, &num_bytes, nullptr, nullptr);
    Expect(num_bytes == c.size + 1000 && capacity >= num_bytes &&
               std::string(static_cast<char*>(data), c.size) == std::string(c.size, 'a'),
           "a second append grows the payload and keeps it");
    t.DestroyMessage(message);
  }

  VyroHandle pipes[6] = {};
  // Each pipe takes two neighbouring places, 0 and 1, 2 and 3, 4 and 5. The odd ends go into the
  // message, while the even ends stay here for the checks further down.
  for (int i = 0; i < 3; ++i) t.CreateMessagePipe(nullptr, &pipes[2 * i], &pipes[2 * i + 1]);
  const VyroHandle attached[3] = {pipes[1], pipes[3], pipes[5]};
  VyroMessageHandle message = NewMessage(t, "three", attached, 3);
  VyroHandle handles[3] = {};
  // The count works both ways: it goes in as the room in the array and comes out as the number of
  // handles in the message.
  uint32_t num_handles = 2;
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  // Too little room takes nothing out. All three handles are still there for the call that offers
  // enough, so a caller can ask for the number first and then come back with a large enough array.
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles),
               kVyroResultResourceExhausted, "room for 2 of 3 handles");
  Expect(num_handles == 3, "reports the 3");
  // With this flag the payload can be read without room for handles, and they stay in the message
  // to be extracted later.
  const VyroGetMessageDataOptions ignore = {sizeof(ignore), kVyroGetMessageDataFlagIgnoreHandles};
  num_handles = 0;
  ExpectResult(t.GetMessageData(message, &ignore, &buffer, &num_bytes, nullptr, &num_handles),
               kVyroResultOk, "ignoring the handles");
  // A payload that has bytes cannot be returned without a place for its length. The empty message
  // further down has no such need and succeeds without one.
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, nullptr, handles, &num_handles),
               kVyroResultResourceExhausted, "a payload without num_bytes");
  // Set again because the earlier calls also use this variable for output.
  num_handles = 3;
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles),
               kVyroResultOk, "then all three");
  Expect(num_handles == 3 && handles[0] != 0 && handles[2] != 0, "three new handles");
  // The first success moved the handles out of the message, so nothing is left to extract. They
  // now belong to the caller: destroying the message does not close them, and each one can still
  // be closed below.
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles),
               kVyroResultNotFound, "extracting twice answers 5");
  t.DestroyMessage(message);
  for (VyroHandle handle : handles) ExpectResult(t.Close(handle), kVyroResultOk, "close one");

  message = NewMessage(t, "");
  // Any value other than null will do. The null found after the call then has to come from the
  // library and not from the start value.
  buffer = &buffer;
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, nullptr, nullptr, nullptr),
               kVyroResultOk, "an empty payload");
  Expect(buffer == nullptr, "gives a null buffer");
  t.DestroyMessage(message);

  // Handles appended after the payload exists are serialized at commit;
  // destroying the message first gives them back and closes them.
  t.CreateMessage(nullptr, &message);
  t.AppendMessageData(message, 8, nullptr, 0, nullptr, nullptr, nullptr);
  // An append of 0 bytes that adds a handle and no data, on a payload that was not committed.
  ExpectResult(t.AppendMessageData(message, 0, &pipes[0], 1, nullptr, nullptr, nullptr),
               kVyroResultOk, "attach a handle to an open payload");
  // "Busy" and not "invalid argument": until the message is finished the handle keeps its place in
  // the table but can be neither closed nor attached again.
  ExpectResult(t.Close(pipes[0]), kVyroResultBusy, "an attached handle is busy");
  ExpectResult(t.AppendMessageData(message, 0, &pipes[0], 1, nullptr, nullptr, nullptr),
               kVyroResultBusy, "and cannot be attached twice");
  ExpectResult(t.DestroyMessage(message), kVyroResultOk, "destroy the message");
  ExpectResult(t.Close(pipes[0]), kVyroResultInvalidArgument, "which closed the handle");
  // The even ends that took no part in the checks above; pipes[0] went down with the message.
  for (VyroHandle handle : {pipes[2], pipes[4]}) t.Close(handle);

  // The context checks.
  t.CreateMessage(nullptr, &message);
  // From here to the DestroyMessage one message is led through its states in order: empty, with a
  // context, empty again, then with a payload. Each answer depends on the state reached so far.
  ExpectResult(t.SetMessageContext(message, 0, nullptr, &CountDestroy, nullptr),
               kVyroResultInvalidArgument, "context 0 with a destructor");
  ExpectResult(t.SetMessageContext(message, 0, nullptr, nullptr, nullptr), kVyroResultOk,
               "context 0 on a message without one");
  uint64_t context = 0;
  ExpectResult(t.GetMessageContext(message, nullptr, &context), kVyroResultNotFound,
               "no context");
  ExpectResult(t.SerializeMessage(message, nullptr), kVyroResultNotFound,
               "serialize without a serializer");
  ExpectResult(t.SetMessageContext(message, 7, nullptr, nullptr, nullptr), kVyroResultOk,
               "a context");
  // A context is never silently replaced; it has to be cleared with 0 before another one can be
  // set.
  ExpectResult(t.SetMessageContext(message, 8, nullptr, nullptr, nullptr),
               kVyroResultAlreadyExists, "a second context");
  // A message holds either a context or a payload. Clearing the context below makes the append
  // possible again.
  ExpectResult(t.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr, nullptr),
               kVyroResultFailedPrecondition, "append to a lazy message");
  ExpectResult(t.SetMessageContext(message, 0, nullptr, nullptr, nullptr), kVyroResultOk,
               "clear it");
  // This first append fixes the message as a serialized one, after which both a new context and
  // another serialization are refused.
  t.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr, nullptr);
  ExpectResult(t.SetMessageContext(message, 7, nullptr, nullptr, nullptr),
               kVyroResultFailedPrecondition, "a context on a serialized message");
  ExpectResult(t.SerializeMessage(message, nullptr), kVyroResultFailedPrecondition,
               "serialize a serialized message");
  t.DestroyMessage(message);

  // Bad-message reports of local messages go to the default handler.
  t.CreateMessage(nullptr, &message);
  // The call succeeds although nobody is listening, so its result does not tell whether a report
  // was delivered. The length, 3, leaves the terminating null out.
  ExpectResult(t.ReportBadMessage(message, "bad", 3, nullptr), kVyroResultOk,
               "report without a handler");
  Expect(g_reported_errors == 0, "reports nothing");
  t.SetDefaultProcessErrorHandler(&RecordReportedError, nullptr);
  ExpectResult(t.ReportBadMessage(message, "bad thing", 9, nullptr), kVyroResultOk,
               "report with a default handler");
  // Flags of 0 set this report apart from the one in Entries, which carries the disconnected flag
  // and no text.
  Expect(g_reported_errors == 1 && g_reported_error_text == "bad thing" &&
             g_reported_error_size == 24 && g_reported_error_flags == 0,
         "the handler hears {24, 9, text, 0}");
  t.DestroyMessage(message);
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

int g_quota_events = 0;
// Counts satisfied watches only. A watch that ends because its watcher is closed reports a
// cancellation, which must not look like a quota event.
void CountQuotaEvent(const VyroWatcherEvent* event) {
  if (event->result == kVyroResultOk) ++g_quota_events;
}

// A pipe end carried by a message, quotas and fusing.
void PipeTransfer() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  // In a fresh library these four get the handles 1 to 4. That is why the end that travels in the
  // message is expected to come out as 5: the receiver gets a new number even within one process.
  VyroHandle a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  t.CreateMessagePipe(nullptr, &a0, &a1);
  t.CreateMessagePipe(nullptr, &b0, &b1);
  ExpectResult(t.WriteMessage(a0, NewMessage(t, "carrier", &b1, 1), nullptr), kVyroResultOk,
               "write a message carrying an end");
  ExpectResult(t.Close(b1), kVyroResultInvalidArgument, "the sender's handle is gone");
  std::vector<VyroHandle> handles;
  Expect(ReadText(t, a1, &handles) == "carrier" && handles.size() == 1,
         "the message arrives with one handle");
  // Falls back to 0 when no handle arrived, so that the remaining checks fail in the ordinary way
  // and the empty vector is not read.
  const VyroHandle moved = handles.empty() ? 0 : handles[0];
  Expect(moved == 5, "the handle is new");
  // The far end was not touched by the transfer: b0 stays connected to its peer while that peer
  // changes its handle.
  ExpectResult(t.WriteMessage(b0, NewMessage(t, "through"), nullptr), kVyroResultOk,
               "write to the carried end's peer");
  Expect(ReadText(t, moved) == "through", "the extracted end reads it");
  ExpectResult(t.WriteMessage(moved, NewMessage(t, "and back"), nullptr), kVyroResultOk,
               "the extracted end writes");
  Expect(ReadText(t, b0) == "and back", "its peer reads it");

  // Quotas on the receiving end.
  ExpectResult(t.SetQuota(moved, kVyroQuotaTypeReceiveQueueLength, 2, nullptr), kVyroResultOk,
               "a length quota of 2");
  for (int i = 0; i < 3; ++i) {
    t.WriteMessage(b0, NewMessage(t, "q"), nullptr);
    const bool exceeded = (Signals(t, moved).satisfied_signals & kVyroSignalQuotaExceeded) != 0;
    // The limit itself is still allowed: one and two unread messages stay within a quota of 2, and
    // the third, usage 3 over limit 2, raises the signal.
    Expect(exceeded == (i == 2), "quota exceeded only at the third unread message");
  }
  uint64_t limit = 0, usage = 0;
  ExpectResult(t.QueryQuota(moved, kVyroQuotaTypeReceiveQueueLength, nullptr, &limit, &usage),
               kVyroResultOk, "query it");
  Expect(limit == 2 && usage == 3, "limit 2, usage 3");
  t.SetQuota(moved, kVyroQuotaTypeReceiveQueueLength, kVyroQuotaUnlimited, nullptr);
  t.QueryQuota(moved, kVyroQuotaTypeReceiveQueueLength, nullptr, &limit, &usage);
  Expect(limit == kVyroQuotaUnlimited &&
             !(Signals(t, moved).satisfied_signals & kVyroSignalQuotaExceeded),
         "u64 max clears it");
  VyroHandle quota_watcher = 0;
  t.CreateWatcher(&CountQuotaEvent, nullptr, &quota_watcher);
  t.AddWatch(quota_watcher, moved, kVyroSignalQuotaExceeded, kVyroWatchConditionSignalsSatisfied,
             5, nullptr);
  // Arming succeeds only because the length quota was just lifted. Had the signal still been
  // raised, arming would have been refused.
  ExpectResult(t.ArmWatcher(quota_watcher, nullptr, nullptr, nullptr), kVyroResultOk,
               "watch for quota exceeded");
  // The three messages of one byte each are still unread, so at least 3 bytes stand against the
  // new limit of 2. Lowering a limit under the present usage is allowed and raises the signal
  // without any new message.
  ExpectResult(t.SetQuota(moved, kVyroQuotaTypeReceiveQueueBytes, 2, nullptr), kVyroResultOk,
               "a byte quota below the usage");
  Expect((Signals(t, moved).satisfied_signals & kVyroSignalQuotaExceeded) != 0,
         "is exceeded at once");
  Expect(g_quota_events == 1, "and the watch hears it as the call returns");
  t.Close(quota_watcher);
  t.SetQuota(moved, kVyroQuotaTypeReceiveQueueBytes, kVyroQuotaUnlimited, nullptr);
  ExpectResult(t.SetQuota(moved, 3, 1, nullptr), kVyroResultInvalidArgument, "quota type 3");
  ExpectResult(t.QueryQuota(moved, 3, nullptr, &limit, &usage), kVyroResultInvalidArgument,
               "query type 3");
  // Empties the queue of the three messages, so the next read from this end gets the message that
  // the following check sends.
  for (int i = 0; i < 3; ++i) ReadText(t, moved);

  // An unacknowledged-messages limit of 0 clears once the peer read all.
  ExpectResult(t.SetQuota(b0, kVyroQuotaTypeUnacknowledgedMessages, 0, nullptr), kVyroResultOk,
               "an unacknowledged quota of 0");
  t.WriteMessage(b0, NewMessage(t, "u"), nullptr);
  Expect((Signals(t, b0).satisfied_signals & kVyroSignalQuotaExceeded) != 0,
         "one unread message exceeds it");
  // Reading at the far end is what brings the writer's usage back from 1 to 0 and drops the
  // signal.
  ReadText(t, moved);
  t.QueryQuota(b0, kVyroQuotaTypeUnacknowledgedMessages, nullptr, &limit, &usage);
  Expect(limit == 0 && usage == 0 &&
             !(Signals(t, b0).satisfied_signals & kVyroSignalQuotaExceeded),
         "read and acknowledged, it clears");

  // Fusing joins the far ends of two pipes whose fused ends never wrote;
  // fusing anything else closes what it took.
  VyroHandle c0 = 0, c1 = 0, d0 = 0, d1 = 0;
  t.CreateMessagePipe(nullptr, &c0, &c1);
  t.CreateMessagePipe(nullptr, &d0, &d1);
  ExpectResult(t.WriteMessage(c0, NewMessage(t, "early"), nullptr), kVyroResultOk,
               "write before the fuse");
  // Takes out the two middle ends and leaves c0 and d1 as peers of each other. The message written
  // before was waiting at c1 and has to move on to d1 ahead of anything written later.
  ExpectResult(t.FuseMessagePipes(c1, d0, nullptr), kVyroResultOk, "fuse two pipes");
  ExpectResult(t.Close(c1), kVyroResultInvalidArgument, "the fused handles are gone");
  ExpectResult(t.WriteMessage(c0, NewMessage(t, "fused"), nullptr), kVyroResultOk,
               "write on one far end");
  Expect(ReadText(t, d1) == "early" && ReadText(t, d1) == "fused",
         "the other far end reads both, in order");
  // b0 wrote several messages above, which is enough to refuse the pair, although a1 was only read
  // from. Both ends are closed all the same, leaving a0 and the moved end without a peer.
  ExpectResult(t.FuseMessagePipes(a1, b0, nullptr), kVyroResultFailedPrecondition,
               "ends that wrote cannot be fused");
  Expect(Signals(t, a0).satisfied_signals == kVyroSignalPeerClosed,
         "and are closed, which their far ends see");
  t.Close(c0);
  t.Close(d1);
  ExpectResult(t.FuseMessagePipes(a0, a0, nullptr), kVyroResultInvalidArgument,
               "fuse an end with itself");
  ExpectResult(t.Close(a0), kVyroResultInvalidArgument, "which closed it");
  // The moved end is the far end of b0, so the peer it misses is the one closed by the refused
  // fuse of a1 and b0.
  Expect(Signals(t, moved).satisfied_signals == kVyroSignalPeerClosed,
         "and its far end sees it closed");
  VyroHandle watcher = 0;
  t.CreateWatcher(&NoopHandler, nullptr, &watcher);
  // The watcher's kind makes the fuse fail, but both handles have been taken by then, so the pipe
  // end is lost with it.
  ExpectResult(t.FuseMessagePipes(moved, watcher, nullptr), kVyroResultInvalidArgument,
               "fuse a pipe with a watcher");
  ExpectResult(t.Close(moved), kVyroResultInvalidArgument, "closed the pipe");
  ExpectResult(t.Close(watcher), kVyroResultInvalidArgument, "and the watcher");
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// Expected to be 0 at the end of the case: no watch is ever accepted, so neither arming nor
// closing has anything to report.
int g_watcher_events = 0;
void CountWatcherEvent(const VyroWatcherEvent*) { ++g_watcher_events; }

// Watchers through the table, with no handle of a kind that has signals:
// what decides is the watcher itself.
void Watchers() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  VyroHandle w = 0;
  VyroHandle other = 0;
  ExpectResult(t.CreateWatcher(&CountWatcherEvent, nullptr, &w), kVyroResultOk, "a watcher");
  // The smallest complete options record, which must work just like null.
  const VyroCreateWatcherOptions eight = {8, 0};
  ExpectResult(t.CreateWatcher(&CountWatcherEvent, &eight, &other), kVyroResultOk,
               "a watcher with options");
  Expect(w != 0 && other != 0 && w != other, "two handles");

  uint32_t count = 1;
  // Each record has to state its own size before the call, as the other versioned structures do.
  VyroWatcherEvent events[1] = {{sizeof(VyroWatcherEvent)}};
  ExpectResult(t.ArmWatcher(w, nullptr, nullptr, nullptr), kVyroResultNotFound,
               "arm without watches");
  ExpectResult(t.ArmWatcher(w, nullptr, &count, events), kVyroResultNotFound,
               "arm without watches, with room for events");
  // A count promises room for events, so it cannot come without an array to put them in. Leaving
  // out both, as in the first arm call, is fine.
  ExpectResult(t.ArmWatcher(w, nullptr, &count, nullptr), kVyroResultInvalidArgument,
               "arm with a count and no records");
  ExpectResult(t.ArmWatcher(99, nullptr, nullptr, nullptr), kVyroResultInvalidArgument,
               "arm a handle not in the table");
  // Being in the table is not enough to be watched: the handle must be of a kind with signals.
  // Entries shows that a watcher's signals are always empty.
  ExpectResult(t.AddWatch(w, other, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 1,
                          nullptr),
               kVyroResultInvalidArgument, "watch a watcher, which has no signals");
  ExpectResult(t.AddWatch(w, w, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 1,
                          nullptr),
               kVyroResultInvalidArgument, "watch the watcher itself");
  // Neither refused AddWatch may leave a trace, though both used context 1, the one asked for
  // here.
  ExpectResult(t.RemoveWatch(w, 1, nullptr), kVyroResultNotFound, "no watch was left");
  ExpectResult(t.ArmWatcher(w, nullptr, nullptr, nullptr), kVyroResultNotFound,
               "still no watches");

  ExpectResult(t.Close(w), kVyroResultOk, "close the watcher");
  ExpectResult(t.ArmWatcher(w, nullptr, nullptr, nullptr), kVyroResultInvalidArgument,
               "arm a closed watcher");
  ExpectResult(t.RemoveWatch(w, 1, nullptr), kVyroResultInvalidArgument,
               "remove from a closed watcher");
  // The closed watcher is now the target and the open one does the watching, so this tests the
  // lookup of the second handle.
  ExpectResult(t.AddWatch(other, w, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 1,
                          nullptr),
               kVyroResultInvalidArgument, "watch a closed handle");
  ExpectResult(t.Close(other), kVyroResultOk, "close the other");
  Expect(g_watcher_events == 0, "no handler ran");
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// Watchers over message pipes. What a handler saw, from any thread.
struct SeenEvent {
  // A copy of the event, so that it can be examined after the handler has returned.
  VyroWatcherEvent event;
  // The thread the handler ran on, which lets a test tell a call made within its own API call from
  // one made elsewhere.
  DWORD thread;
};
// Guards g_seen, since a handler may run on another thread than the test. WatchersOverPipes has to
// initialise it before it creates a watcher that uses RecordPipeEvent.
CRITICAL_SECTION g_seen_lock;
std::vector<SeenEvent> g_seen;
// Signalled when a handler hears that its watch can never be met. The test waits on it, because
// that news does not have to arrive before the Close that causes it returns.
HANDLE g_seen_failed_precondition = nullptr;

void RecordPipeEvent(const VyroWatcherEvent* event) {
  ::EnterCriticalSection(&g_seen_lock);
  g_seen.push_back({*event, ::GetCurrentThreadId()});
  ::LeaveCriticalSection(&g_seen_lock);
  // Set after the event was stored and the lock released, so a test that this wakes finds the
  // record in g_seen.
  if (event->result == kVyroResultFailedPrecondition) ::SetEvent(g_seen_failed_precondition);
}

std::vector<SeenEvent> TakeSeen() {
  ::EnterCriticalSection(&g_seen_lock);
  std::vector<SeenEvent> seen;
  // Swapping empties the shared list in the same step, so each caller sees only what happened
  // since the last call. A check that expects no events therefore depends on the events before it
  // having been taken.
  seen.swap(g_seen);
  ::LeaveCriticalSection(&g_seen_lock);
  return seen;
}

// Unlike NewMessage, this hands back the first failure and checks the append before it touches the
// buffer. The optional append_result keeps the answer of attaching the handles apart from that of
// the write.
VyroResult WriteOneMessage(const VyroSystemThunks& t, VyroHandle pipe,
                           const VyroHandle* handles = nullptr, uint32_t num_handles = 0,
                           VyroResult* append_result = nullptr) {
  VyroMessageHandle message = 0;
  VyroResult result = t.CreateMessage(nullptr, &message);
  if (result != kVyroResultOk) return result;
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  uint32_t size = 0;
  result = t.AppendMessageData(message, 4, handles, num_handles, &commit, &buffer, &size);
  if (append_result) *append_result = result;
  if (result != kVyroResultOk) {
    // A failed append leaves the message with the caller, who has to destroy it. WriteMessage at
    // the end takes it whether it succeeds or not, so nothing is destroyed there.
    t.DestroyMessage(message);
    return result;
  }
  // Copies the four letters without a terminating null, exactly the 4 bytes that were committed.
  std::memcpy(buffer, "ping", 4);
  return t.WriteMessage(pipe, message, nullptr);
}

// Reads and destroys every message queued: how many there were.
int ReadAll(const VyroSystemThunks& t, VyroHandle pipe) {
  int count = 0;
  VyroMessageHandle message = 0;
  // Ends at the first read that fails, whether the queue is empty or the peer has gone, so the
  // caller learns only the number of messages.
  while (t.ReadMessage(pipe, nullptr, &message) == kVyroResultOk) {
    t.DestroyMessage(message);
    ++count;
  }
  return count;
}

bool SameState(const VyroSignalsState& state, VyroSignals satisfied, VyroSignals satisfiable) {
  return state.satisfied_signals == satisfied && state.satisfiable_signals == satisfiable;
}

// The signals a pipe end can still raise while its peer is open.
constexpr VyroSignals kPipeSignals = 0x37;

void WatchersOverPipesOneWatch(const VyroSystemThunks& t) {
  VyroHandle a = 0;
  VyroHandle b = 0;
  VyroHandle w = 0;
  ExpectResult(t.CreateMessagePipe(nullptr, &a, &b), kVyroResultOk, "a pipe");
  ExpectResult(t.CreateWatcher(&RecordPipeEvent, nullptr, &w), kVyroResultOk, "a watcher");
  // The watch is on end a, while the writes below go into end b: a message written at one end
  // makes the other one readable.
  ExpectResult(t.AddWatch(w, a, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 1,
                          nullptr),
               kVyroResultOk, "watch the pipe's end for readable");
  // Arming buys a single notification. The first event disarms the watcher, so the second write
  // below goes unreported until the watcher is armed again.
  ExpectResult(t.ArmWatcher(w, nullptr, nullptr, nullptr), kVyroResultOk, "arm");
  ExpectResult(WriteOneMessage(t, b), kVyroResultOk, "write to the other end");
  std::vector<SeenEvent> seen = TakeSeen();
  Expect(seen.size() == 1, "one event, delivered before the write returned");
  if (seen.size() == 1) {
    const VyroWatcherEvent& e = seen[0].event;
    Expect(e.struct_size == 32 && e.flags == kVyroWatcherEventFlagWithinApiCall &&
               e.context == 1 && e.result == kVyroResultOk &&
               SameState(e.signals_state, kVyroSignalReadable | kVyroSignalWritable,
                         kPipeSignals),
           "the event: {32, within the call, 1, 0, readable and writable}");
    Expect(seen[0].thread == ::GetCurrentThreadId(), "on the writing thread");
  }
  ExpectResult(WriteOneMessage(t, b), kVyroResultOk, "write again");
  Expect(TakeSeen().empty(), "disarmed: no second event");

  // The records claim 40 bytes, more than the 32 that a delivered event carries. The check below
  // expects that size word to come back unchanged.
  VyroWatcherEvent ready[2] = {{40}, {40}};
  uint32_t count = 2;
  // Arming is refused while a watch is already met, and the met watches are returned in the
  // records, with their number in count. This is how a caller learns of the message that arrived
  // while the watcher was disarmed.
  ExpectResult(t.ArmWatcher(w, nullptr, &count, ready), kVyroResultFailedPrecondition,
               "arm while readable");
  Expect(count == 1 && ready[0].struct_size == 40 &&
             ready[0].flags == kVyroWatcherEventFlagWithinApiCall && ready[0].context == 1 &&
             ready[0].result == kVyroResultOk,
         "arming answers with the ready event");
  Expect(ReadAll(t, a) == 2, "both messages read");
  // Needed for the next step: a disarmed watcher would not tell of the closed peer.
  ExpectResult(t.ArmWatcher(w, nullptr, nullptr, nullptr), kVyroResultOk, "arm once read");

  // The peer goes with nothing queued: readable can never be.
  ExpectResult(t.Close(b), kVyroResultOk, "close the other end");
  // Waits up to 10 seconds, as the event may be delivered on another thread after Close has
  // returned. Closing the watched end itself, further down, needs no wait.
  Expect(::WaitForSingleObject(g_seen_failed_precondition, 10000) == WAIT_OBJECT_0,
         "the watch hears it can never be met");
  seen = TakeSeen();
  Expect(!seen.empty() && seen.back().event.result == kVyroResultFailedPrecondition &&
             seen.back().event.context == 1,
         "result 9 for the watch");

  // Closing the watched handle ends the watch. Its last event carries an empty signals state, and
  // afterwards the watcher has nothing left to cancel when it is closed.
  ExpectResult(t.Close(a), kVyroResultOk, "close the watched end");
  seen = TakeSeen();
  Expect(seen.size() == 1 && seen[0].event.result == kVyroResultCancelled &&
             SameState(seen[0].event.signals_state, 0, 0) &&
             seen[0].event.flags == kVyroWatcherEventFlagWithinApiCall,
         "its cancellation, {1, {0, 0}}, as the close returns");
  ExpectResult(t.RemoveWatch(w, 1, nullptr), kVyroResultNotFound, "the watch is gone");
  ExpectResult(t.Close(w), kVyroResultOk, "close the watcher");
  Expect(TakeSeen().empty(), "nothing more");
}

void WatchersOverPipesSeveralWatches(const VyroSystemThunks& t) {
  VyroHandle w = 0;
  VyroHandle ends[3][2] = {};
  ExpectResult(t.CreateWatcher(&RecordPipeEvent, nullptr, &w), kVyroResultOk, "a watcher");
  // Each pipe gets its message before its watch is added, so all three watches are met by the time
  // the watcher is first armed. The contexts 10, 11 and 12 tell them apart.
  for (uint64_t i = 0; i < 3; ++i) {
    ExpectResult(t.CreateMessagePipe(nullptr, &ends[i][0], &ends[i][1]), kVyroResultOk, "a pipe");
    ExpectResult(WriteOneMessage(t, ends[i][1]), kVyroResultOk, "a message on it");
    ExpectResult(t.AddWatch(w, ends[i][0], kVyroSignalReadable,
                            kVyroWatchConditionSignalsSatisfied, 10 + i, nullptr),
                 kVyroResultOk, "watch it");
  }
  uint64_t reported[4] = {};
  // Four rounds for three watches: the first three must name different ones and the fourth must
  // start over with the first. Without such a turn a busy pipe could hide the others from a caller
  // with room for a single record.
  for (int i = 0; i < 4; ++i) {
    VyroWatcherEvent event = {sizeof(event)};
    uint32_t count = 1;
    ExpectResult(t.ArmWatcher(w, nullptr, &count, &event), kVyroResultFailedPrecondition,
                 "arm with room for one");
    reported[i] = event.context;
  }
  Expect(reported[0] != reported[1] && reported[1] != reported[2] &&
             reported[0] != reported[2] && reported[3] == reported[0],
         "the ready watches are reported in turn");
  Expect(TakeSeen().empty(), "no handler ran");

  // Each watch gets one cancellation even though the watcher that owned it is the handle being
  // closed, and all three have been delivered when Close returns.
  ExpectResult(t.Close(w), kVyroResultOk, "close the watcher with three watches");
  const std::vector<SeenEvent> seen = TakeSeen();
  bool all_cancelled = seen.size() == 3;
  for (const SeenEvent& s : seen) all_cancelled &= s.event.result == kVyroResultCancelled;
  Expect(all_cancelled, "three cancellations, though the watcher is closed");
  for (auto& pipe : ends) {
    t.Close(pipe[0]);
    t.Close(pipe[1]);
  }
}

// A watcher cannot travel: attaching it succeeds, and once the message is
// built the sender's watcher is closed, its watches cancelled; the receiver
// cannot take it out.
void WatcherInAMessage(const VyroSystemThunks& t) {
  VyroHandle a = 0;
  VyroHandle b = 0;
  VyroHandle w = 0;
  ExpectResult(t.CreateMessagePipe(nullptr, &a, &b), kVyroResultOk, "a pipe");
  ExpectResult(t.CreateWatcher(&RecordPipeEvent, nullptr, &w), kVyroResultOk, "a watcher");
  ExpectResult(t.AddWatch(w, a, kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied, 5,
                          nullptr),
               kVyroResultOk, "watch");
  // Starts as an unrelated result, so the success checked below must come from the append itself.
  VyroResult append = kVyroResultUnknown;
  ExpectResult(WriteOneMessage(t, b, &w, 1, &append), kVyroResultOk,
               "write a message carrying the watcher");
  ExpectResult(append, kVyroResultOk, "attaching the watcher succeeds");
  const std::vector<SeenEvent> seen = TakeSeen();
  Expect(seen.size() == 1 && seen[0].event.context == 5 &&
             seen[0].event.result == kVyroResultCancelled,
         "its watch is cancelled");
  ExpectResult(t.Close(w), kVyroResultInvalidArgument, "the watcher handle is gone");
  VyroMessageHandle message = 0;
  ExpectResult(t.ReadMessage(a, nullptr, &message), kVyroResultOk, "read the message");
  VyroHandle handles[1] = {};
  uint32_t num_handles = 1;
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  // The message arrives and counts one handle, but extraction is aborted because a watcher has no
  // form in which it could travel.
  ExpectResult(t.GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles),
               kVyroResultAborted, "the receiver cannot take a watcher out");
  t.DestroyMessage(message);
  t.Close(a);
  t.Close(b);
}

// Two threads, each with a watcher on one end of a pipe, write to the other
// end, read their own and re-arm, in their loops and in the handlers (which
// run on the thread that made the end readable).
struct LoopSide {
  // Each side keeps its own copy of the table, since the handler receives nothing but an event and
  // has to find everything it needs in g_loop.
  VyroSystemThunks t;
  VyroHandle end;
  VyroHandle watcher;
  // Messages read at this end so far. It is updated atomically, so the total does not depend on
  // which thread a handler runs on.
  volatile LONG read;
};
LoopSide g_loop[2];

// Reading and arming must alternate. A message that arrives after the last read but before the
// arming makes ArmWatcher refuse, and the loop reads again; so it returns only with the watcher
// armed and no message left behind. The watch must exist and the peer must be open, or arming
// could never succeed and the loop would not end.
void DrainAndArm(LoopSide& side) {
  for (;;) {
    InterlockedAdd(&side.read, ReadAll(side.t, side.end));
    if (side.t.ArmWatcher(side.watcher, nullptr, nullptr, nullptr) == kVyroResultOk) return;
  }
}

void LoopHandler(const VyroWatcherEvent* event) {
  // The context is the index given to AddWatch. Other results are ignored: closing the watcher at
  // the end delivers a cancellation, and draining then would try to arm a watcher that is gone.
  if (event->result == kVyroResultOk) DrainAndArm(g_loop[event->context]);
}

constexpr int kLoopMessages = 300;
// Counted here and checked after both threads have ended, so the threads themselves print nothing.
volatile LONG g_loop_write_failures = 0;

DWORD WINAPI LoopThread(void* parameter) {
  const int index = static_cast<int>(reinterpret_cast<uintptr_t>(parameter));
  LoopSide& self = g_loop[index];
  LoopSide& other = g_loop[1 - index];
  for (int i = 0; i < kLoopMessages; ++i) {
    // Writing into the other side's end makes this side's own end readable, so the handler for
    // this side runs inside the write, on this thread. The other thread uses the same two ends in
    // the opposite roles at the same time.
    if (WriteOneMessage(self.t, other.end) != kVyroResultOk) {
      InterlockedIncrement(&g_loop_write_failures);
    }
    // Drains by hand after 100 of the 300 writes, at i = 0, 3 and so on up to 297, and leaves the
    // rest to the handler. The messages of i = 298 and 299 have no drain by hand after them, so
    // the total comes out right only if the handler keeps arming again.
    if (i % 3 == 0) DrainAndArm(self);
  }
  return 0;
}

void WatchersOnTwoThreads(const VyroSystemThunks& t) {
  VyroHandle a = 0;
  VyroHandle b = 0;
  ExpectResult(t.CreateMessagePipe(nullptr, &a, &b), kVyroResultOk, "a pipe");
  // Both sides are completely set up and armed before the first thread starts, because each thread
  // uses the other side's end from its first write on.
  g_loop[0].end = a;
  g_loop[1].end = b;
  for (uint64_t i = 0; i < 2; ++i) {
    g_loop[i].t = t;
    ExpectResult(t.CreateWatcher(&LoopHandler, nullptr, &g_loop[i].watcher), kVyroResultOk,
                 "a watcher");
    ExpectResult(t.AddWatch(g_loop[i].watcher, g_loop[i].end, kVyroSignalReadable,
                            kVyroWatchConditionSignalsSatisfied, i, nullptr),
                 kVyroResultOk, "watch an end");
    ExpectResult(t.ArmWatcher(g_loop[i].watcher, nullptr, nullptr, nullptr), kVyroResultOk,
                 "arm");
  }
  HANDLE threads[2];
  for (uintptr_t i = 0; i < 2; ++i) {
    // The index travels in the pointer-sized thread parameter, so no variable has to outlive the
    // loop.
    threads[i] = ::CreateThread(nullptr, 0, &LoopThread, reinterpret_cast<void*>(i), 0, nullptr);
  }
  // The whole run takes well under a second; a deadlock shows here.
  Expect(::WaitForMultipleObjects(2, threads, TRUE, 60000) == WAIT_OBJECT_0,
         "both threads finish");
  for (HANDLE thread : threads) ::CloseHandle(thread);
  Expect(g_loop_write_failures == 0, "every write succeeds");
  // Each end receives what one thread wrote, so it must count exactly 300: fewer means a lost
  // message or wake-up, more means one that was read twice.
  Expect(g_loop[0].read == kLoopMessages && g_loop[1].read == kLoopMessages,
         "every message is read once");
  for (LoopSide& side : g_loop) {
    // The watcher goes first, while its pipe end is still open. The cancellation this causes
    // reaches LoopHandler, which ignores it.
    t.Close(side.watcher);
    t.Close(side.end);
  }
}

void WatchersOverPipes() {
  const VyroSystemThunks t = GetThunks();
  ExpectResult(t.Initialize(nullptr), kVyroResultOk, "initialise");
  VyroHandle a = 0;
  VyroHandle b = 0;
  // This pipe only finds out whether pipes can be made at all and is closed again before the
  // checks begin.
  if (t.CreateMessagePipe(nullptr, &a, &b) == kVyroResultUnimplemented) {
    // This build has no message pipes; what watchers do without them is
    // the "watchers" case.
    std::printf("message pipes are not built: watchers over pipes not checked\n");
    t.Shutdown(nullptr);
    return;
  }
  t.Close(a);
  t.Close(b);
  ::InitializeCriticalSection(&g_seen_lock);
  // An auto-reset event that starts unsignalled: the wait that it ends also clears it. Like the
  // lock, it must exist before the first watcher with RecordPipeEvent can report anything.
  g_seen_failed_precondition = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The four parts run in one initialised library and the first three share g_seen. Each of those
  // takes its events before it returns, so the next one starts from an empty list.
  WatchersOverPipesOneWatch(t);
  WatchersOverPipesSeveralWatches(t);
  WatcherInAMessage(t);
  WatchersOnTwoThreads(t);
  ExpectResult(t.Shutdown(nullptr), kVyroResultOk, "shut down");
}

// A table too small for slots 0 to 40 stops the process with a failed check,
// with the library set up only or fully initialised; after the full form the
// line carries every prefix item. (Without any initialisation the library
// would log to a file beside this program.)
void SmallTable(bool initialize_fully) {
  const VyroSystemThunks thunks = GetThunks();
  const VyroInitializeOptions options =
      InitializeOptions(initialize_fully ? 0 : kVyroInitializeFlagLoadOnly);
  // Initialize is reached through a full table fetched first, as the small one made below is not
  // meant to be filled at all.
  ExpectResult(thunks.Initialize(&options), kVyroResultOk, "initialise");
  VyroSystemThunks small = {};
  // One byte under the minimum of 336, the 8-byte header and slots 0 to 40.
  small.size = kVyroMinSystemThunksSize - 1;
  g_get_thunks(&small);
  // Reached only if the call above returned, which is itself the failure. The count makes main
  // exit with 1, so the run cannot be taken for a success.
  std::printf("a table of 335 bytes was filled: FAILED\n");
  ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
  // Output is unbuffered because the small-table cases end the process inside the library, where
  // lines still waiting in a buffer could be lost.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 2) {
    std::printf("usage: vyro_api_host_fixture <case>\n");
    return 2;
  }
  g_get_thunks = vyro::host_test::LoadGetSystemThunks();
  // Ends with 2 and not 1, so that a DLL that could not be used is not mistaken for a failed
  // check.
  if (!g_get_thunks) return 2;
  const std::string name = argv[1];
  if (name == "table-sizes") {
    TableSizes();
  } else if (name == "initialize-and-shutdown") {
    InitializeAndShutdown();
  } else if (name == "initialize-option-sizes") {
    InitializeOptionSizes();
  } else if (name == "options-and-flags") {
    OptionsAndFlags();
  } else if (name == "entries") {
    Entries();
  } else if (name == "message-pipes") {
    MessagePipes();
  } else if (name == "message-tables") {
    MessageTables();
  } else if (name == "pipe-transfer") {
    PipeTransfer();
  } else if (name == "watchers") {
    Watchers();
  } else if (name == "watchers-over-pipes") {
    WatchersOverPipes();
  } else if (name == "small-table") {
    SmallTable(false);
  } else if (name == "small-table-after-initialize") {
    SmallTable(true);
  } else {
    // A mistyped case name must not pass as a run without failures, hence the exit code 2.
    std::printf("unknown case %s\n", name.c_str());
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
