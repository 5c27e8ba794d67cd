// A host of vyro_core.dll for shared buffers and wrapped handles, linking no
// object of the library: it loads the DLL from the deliverables directory
// beside the tests directory and drives it only through the table
// VyroGetSystemThunks fills, as a host built against vyro_system.h alone
// would.
//
//   vyro_buffer_host_fixture <case>
//
// Each case runs in a process of its own, initialises the library fully,
// prints one line per check and exits 0 when every check holds, 1
// otherwise, 2 when the DLL cannot be used at all.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vyro/public/c/vyro_system.h"
#include "vyro/test/host_support.h"

namespace {

using vyro::host_test::Expect;
using vyro::host_test::ExpectResult;
using vyro::host_test::g_failures;
using vyro::host_test::MarkedForClosingCheck;
using vyro::host_test::WasClosed;

// Drives shared buffers and wrapped platform handles through one function table and turns each
// outcome into a check. main fills g_thunks, initialises the library, runs the single case named
// on the command line, then shuts down and takes the exit code from g_failures. The helpers and
// cases all call through g_thunks, so none may run before it is filled and Initialize has
// succeeded. Unwrapping takes a handle out of the library's table, so the steps within a case
// depend on their order: what was unwrapped must be wrapped again before it can be used.
VyroSystemThunks g_thunks = {};

// The result is checked here, so callers use the returned handle without testing it themselves.
VyroHandle CreateBuffer(uint64_t num_bytes) {
  VyroHandle buffer = 0;
  ExpectResult(g_thunks.CreateSharedBuffer(num_bytes, nullptr, &buffer), kVyroResultOk,
               "create a buffer of " + std::to_string(num_bytes) + " bytes");
  return buffer;
}

// The result goes back unchecked because several callers expect a refusal. The record gives its
// full size, so the flags word counts: the read-only flag asks for a read-only duplicate, 0 for a
// writable one.
VyroResult Duplicate(VyroHandle buffer, bool read_only, VyroHandle* duplicate) {
  const VyroDuplicateBufferHandleOptions options = {
      sizeof(options), read_only ? kVyroDuplicateBufferHandleFlagReadOnly : 0u};
  return g_thunks.DuplicateBufferHandle(buffer, &options, duplicate);
}

// The address starts as null, which is what callers test before they touch the memory, so a failed
// map costs a check and not a crash.
void* Map(VyroHandle buffer, uint64_t offset, uint64_t num_bytes) {
  void* address = nullptr;
  ExpectResult(g_thunks.MapBuffer(buffer, offset, num_bytes, nullptr, &address), kVyroResultOk,
               "map");
  return address;
}

// The protection of the page at `address`: PAGE_READONLY or PAGE_READWRITE
// for a view of a section.
DWORD Protection(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  // VirtualQuery returns the number of bytes it filled in. The 0 returned on failure equals
  // neither PAGE_READONLY nor PAGE_READWRITE, so the caller's comparison fails.
  if (::VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return 0;
  return info.Protect;
}

// Everything UnwrapSharedMemoryRegion hands out, with starting values chosen so that an output
// left unwritten does not pass for a good one.
struct Unwrapped {
  VyroResult result = kVyroResultUnknown;
  VyroPlatformHandle handle = {sizeof(VyroPlatformHandle), 0, 0};
  // Goes in as the room for handles and comes out as the number written. A room of 0 is refused,
  // as the end of WrapAndUnwrapRegions shows.
  uint32_t num_handles = 1;
  uint64_t num_bytes = 0;
  uint8_t guid[16] = {};
  // 99 is none of the modes 0, 1 and 2 that the checks expect, so a mode that was not written
  // fails them.
  uint32_t access_mode = 99;
};

// A successful call removes the buffer from the table and leaves the caller owning out.handle, to
// be closed with CloseHandle or given back through WrapSharedMemoryRegion. The result is left for
// the caller to check.
Unwrapped Unwrap(VyroHandle buffer) {
  Unwrapped out;
  out.result = g_thunks.UnwrapSharedMemoryRegion(buffer, nullptr, &out.handle, &out.num_handles,
                                                 &out.num_bytes, out.guid, &out.access_mode);
  return out;
}

// Keeps the low 32 bits and extends their sign, since Windows handles carry only 32 significant
// bits. On a 64-bit host 0x1A4 stays 0x1A4, while 0xFFFFFFFC becomes 0xFFFFFFFFFFFFFFFC.
HANDLE AsHandle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// Creation limits, options, and the buffer's info.
void CreateAndInfo() {
  VyroHandle buffer = 0;
  ExpectResult(g_thunks.CreateSharedBuffer(0, nullptr, &buffer), kVyroResultInvalidArgument,
               "0 bytes");
  // The limit is inclusive: 0x40000000 bytes are accepted here and 0x40000001 are refused below
  // with a different result from that for 0 bytes.
  ExpectResult(g_thunks.CreateSharedBuffer(0x40000000, nullptr, &buffer), kVyroResultOk,
               "exactly 1 GiB");
  // The flags word starts with a marker rather than 0, so that a library writing 0 there would be
  // noticed.
  VyroSharedBufferInfo info = {sizeof(info), 0x5A5A5A5A, 0};
  ExpectResult(g_thunks.GetBufferInfo(buffer, nullptr, &info), kVyroResultOk, "info of 1 GiB");
  Expect(info.size == 0x40000000 && info.flags == 0x5A5A5A5A,
         "its size reads 1 GiB and the flags word is not written");
  ExpectResult(g_thunks.Close(buffer), kVyroResultOk, "close it");
  ExpectResult(g_thunks.CreateSharedBuffer(0x40000001, nullptr, &buffer),
               kVyroResultResourceExhausted, "one byte more than 1 GiB");

  // Records aligned as the header lays them out; 4 to 7 bytes leave the
  // flags unread.
  struct alignas(8) Padded {
    // The struct begins on a multiple of 8, so these 4 bytes push options to an address 4 past
    // one.
    uint32_t pad;
    VyroCreateSharedBufferOptions options;
  };
  // A size of 4 covers the size word alone, so the 0xFFFF behind it must be ignored. With size 8,
  // as in flags1 below, the flags are read and an unknown one is refused.
  Padded four = {0, {4, 0xFFFF}};
  ExpectResult(g_thunks.CreateSharedBuffer(100, &four.options, &buffer), kVyroResultOk,
               "a 4-byte record with junk flags, at an address that is not a multiple of 8");
  // 3 bytes cannot hold even the 4-byte size word, which makes the record itself invalid.
  const VyroCreateSharedBufferOptions three = {3, 0};
  const VyroCreateSharedBufferOptions flags1 = {8, 1};
  // Takes the output of the calls meant to fail, so that buffer keeps the 100-byte buffer the info
  // checks below need.
  VyroHandle unused = 0;
  ExpectResult(g_thunks.CreateSharedBuffer(100, &three, &unused), kVyroResultInvalidArgument,
               "a 3-byte record");
  ExpectResult(g_thunks.CreateSharedBuffer(100, &flags1, &unused), kVyroResultUnimplemented,
               "flags 1");

  info = {sizeof(info), 0, 0};
  ExpectResult(g_thunks.GetBufferInfo(buffer, nullptr, &info), kVyroResultOk, "info");
  // The size reported is the byte count asked for, not one rounded up to whole pages.
  Expect(info.struct_size == 16 && info.size == 100, "a buffer of 100 bytes says 100");
  // One byte short of the 16 the record needs.
  VyroSharedBufferInfo short_info = {15, 0, 0};
  ExpectResult(g_thunks.GetBufferInfo(buffer, nullptr, &short_info), kVyroResultInvalidArgument,
               "info of 15 bytes");
  // Info followed directly by guard words. The claimed size of 32 is the 16 bytes of info plus the
  // two 8-byte words, so the library is told it has room for the guards and must still leave them
  // alone.
  struct {
    VyroSharedBufferInfo info;
    uint64_t beyond[2];
  } long_info = {{32, 0, 0}, {0xA5A5A5A5A5A5A5A5ull, 0xA5A5A5A5A5A5A5A5ull}};
  ExpectResult(g_thunks.GetBufferInfo(buffer, nullptr, &long_info.info), kVyroResultOk,
               "info of 32 bytes");
  // struct_size goes in as 32 and comes back as 16, the size of what was written.
  Expect(long_info.info.struct_size == 16 && long_info.info.size == 100 &&
             long_info.beyond[0] == 0xA5A5A5A5A5A5A5A5ull &&
             long_info.beyond[1] == 0xA5A5A5A5A5A5A5A5ull,
         "only 16 bytes are written");
  ExpectResult(g_thunks.GetBufferInfo(99, nullptr, &info), kVyroResultInvalidArgument,
               "info of a handle not in the table");
  ExpectResult(g_thunks.Close(buffer), kVyroResultOk, "close");
}

// What each kind of duplicate makes of both handles: the result, the modes
// the two regions unwrap to, and whether views of each can be written.
void DuplicateMatrix() {
  // How the buffer stands before the duplicate under test: kFresh has not been duplicated, the
  // other two have had one earlier duplicate of the matching kind.
  enum Start { kFresh, kReadOnly, kUnsafe };
  struct Case {
    const char* name;
    Start start;
    bool read_only;
    VyroResult expected;
    // In the rows that fail, this is the mode the original buffer must still have afterwards.
    uint32_t mode_after;  // of both handles, when the duplicate succeeds
  };
  // The first duplicate settles the mode: read-only gives 0, writable gives 2. From then on a
  // duplicate of the same kind succeeds, and one of the other kind is refused with a failed
  // precondition and changes nothing. So a fresh buffer duplicated read-only can be duplicated
  // read-only again but not writable.
  const Case cases[] = {
      {"fresh, read-only duplicate", kFresh, true, kVyroResultOk, 0},
      {"fresh, writable duplicate", kFresh, false, kVyroResultOk, 2},
      {"read-only, read-only duplicate", kReadOnly, true, kVyroResultOk, 0},
      {"read-only, writable duplicate", kReadOnly, false, kVyroResultFailedPrecondition, 0},
      {"unsafe, read-only duplicate", kUnsafe, true, kVyroResultFailedPrecondition, 2},
      {"unsafe, writable duplicate", kUnsafe, false, kVyroResultOk, 2},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    VyroHandle buffer = CreateBuffer(4096);
    uint8_t* writer = static_cast<uint8_t*>(Map(buffer, 0, 4096));
    if (!writer) continue;
    // Written while the buffer is still fresh, because once a read-only duplicate exists its views
    // can no longer be written.
    writer[100] = 0x42;
    ExpectResult(g_thunks.UnmapBuffer(writer), kVyroResultOk, name + ": unmap the first view");
    VyroHandle first = 0;
    if (c.start != kFresh) {
      // Passes true for kReadOnly and false for kUnsafe, so the earlier duplicate brings the
      // buffer to mode 0 or 2.
      ExpectResult(Duplicate(buffer, c.start == kReadOnly, &first), kVyroResultOk,
                   name + ": the duplicate that sets the starting mode");
    }
    VyroHandle second = 0;
    ExpectResult(Duplicate(buffer, c.read_only, &second), c.expected, name);
    if (c.expected != kVyroResultOk) {
      Expect(second == 0, name + ": no new handle");
      // Unwrapping is how the mode is read. It also takes the buffer out of the table, so the
      // Windows handle it yields is closed here in place of a Close on the buffer.
      const Unwrapped original = Unwrap(buffer);
      Expect(original.result == kVyroResultOk && original.access_mode == c.mode_after,
             name + ": the buffer keeps its mode");
      ::CloseHandle(AsHandle(original.handle.value));
      if (first) g_thunks.Close(first);
      continue;
    }
    // The original is checked along with the duplicate because duplicating changes the mode of the
    // handle it starts from as well.
    for (VyroHandle handle : {buffer, second}) {
      const uint8_t* view = static_cast<const uint8_t*>(Map(handle, 0, 4096));
      if (!view) continue;
      Expect(view[100] == 0x42, name + ": both handles see the bytes written");
      // Mode 0 must give PAGE_READONLY pages and mode 2 PAGE_READWRITE ones. The protection is
      // queried because a trial write to a read-only page would end the process.
      const DWORD expected_protection = c.mode_after == 0 ? PAGE_READONLY : PAGE_READWRITE;
      Expect(Protection(view) == expected_protection,
             name + ": views are " + (c.mode_after == 0 ? "read-only" : "writable"));
      g_thunks.UnmapBuffer(const_cast<uint8_t*>(view));
    }
    // Comes after the mapping loop because Unwrap removes each handle from the table, and a
    // removed handle cannot be mapped.
    for (VyroHandle handle : {buffer, second}) {
      const Unwrapped region = Unwrap(handle);
      Expect(region.result == kVyroResultOk && region.access_mode == c.mode_after &&
                 region.num_bytes == 4096,
             name + ": each handle unwraps to mode " + std::to_string(c.mode_after));
      ::CloseHandle(AsHandle(region.handle.value));
    }
    if (first) g_thunks.Close(first);
  }

  // The options of a duplicate.
  VyroHandle buffer = CreateBuffer(4096);
  VyroHandle duplicate = 0;
  const VyroDuplicateBufferHandleOptions three = {3, 0};
  const VyroDuplicateBufferHandleOptions flags2 = {8, 2};
  // Only the size word is covered, so the junk flags are not read and the call acts as if they
  // were 0, which asks for a writable duplicate.
  const VyroDuplicateBufferHandleOptions four_junk = {4, 0xFFFF};
  ExpectResult(g_thunks.DuplicateBufferHandle(buffer, &three, &duplicate),
               kVyroResultInvalidArgument, "a 3-byte duplicate record");
  ExpectResult(g_thunks.DuplicateBufferHandle(buffer, &flags2, &duplicate),
               kVyroResultUnimplemented, "duplicate flags 2");
  ExpectResult(g_thunks.DuplicateBufferHandle(buffer, &four_junk, &duplicate), kVyroResultOk,
               "a 4-byte duplicate record: writable");
  Expect(Unwrap(duplicate).access_mode == 2, "which made the buffer unsafe");
  ExpectResult(g_thunks.DuplicateBufferHandle(99, nullptr, &duplicate), kVyroResultInvalidArgument,
               "duplicate a handle not in the table");
  VyroHandle watcher = 0;
  g_thunks.CreateWatcher([](const VyroWatcherEvent*) {}, nullptr, &watcher);
  // A watcher is a live handle of the wrong kind, and it gets the same result as the number 99,
  // which is no handle at all.
  ExpectResult(g_thunks.DuplicateBufferHandle(watcher, nullptr, &duplicate),
               kVyroResultInvalidArgument, "duplicate a watcher");
}

// Ranges, unmapping, and views that outlive their buffer's handle.
void MapAndUnmap() {
  // 100000 bytes are 24 pages of 4096 and 1696 bytes more. A range that ends one byte too far
  // still lies inside the last page, so only a check against the exact byte count refuses it.
  const uint64_t size = 100000;
  VyroHandle buffer = CreateBuffer(size);
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t num_bytes;
    VyroResult expected;
  };
  // The wrapping row starts at 2^64 - 11 and asks for 20 bytes. Added in 64 bits the end comes to
  // 9, well below 100000, so a plain test of offset plus size against the buffer's size would let
  // it through.
  const Case cases[] = {
      {"the whole buffer", 0, size, kVyroResultOk},
      {"its last byte", size - 1, 1, kVyroResultOk},
      {"an unaligned middle", 70001, 12345, kVyroResultOk},
      {"0 bytes", 0, 0, kVyroResultInvalidArgument},
      {"one byte past the end", 1, size, kVyroResultInvalidArgument},
      {"starting at the end", size, 1, kVyroResultInvalidArgument},
      {"one byte more than the buffer", 0, size + 1, kVyroResultInvalidArgument},
      {"a huge offset", ~uint64_t{0}, 1, kVyroResultInvalidArgument},
      {"a huge offset whose sum wraps into range", ~uint64_t{0} - 10, 20,
       kVyroResultInvalidArgument},
      {"a huge size", 0, ~uint64_t{0}, kVyroResultInvalidArgument},
  };
  for (const Case& c : cases) {
    void* address = nullptr;
    ExpectResult(g_thunks.MapBuffer(buffer, c.offset, c.num_bytes, nullptr, &address), c.expected,
                 c.name);
    // A refused range has no view, so there is nothing to unmap.
    if (c.expected != kVyroResultOk) continue;
    Expect(address != nullptr, std::string(c.name) + ": an address");
    ExpectResult(g_thunks.UnmapBuffer(address), kVyroResultOk, std::string(c.name) + ": unmap");
    // Once unmapped, the address is no longer known to the library, which must report that instead
    // of unmapping whatever may lie there.
    ExpectResult(g_thunks.UnmapBuffer(address), kVyroResultInvalidArgument,
                 std::string(c.name) + ": unmap again");
  }

  // The offset of a view is the byte asked for.
  uint8_t* whole = static_cast<uint8_t*>(Map(buffer, 0, size));
  // Windows maps file views at multiples of 64 KiB, and 70001 is 65536 + 4465. The view therefore
  // has to start lower down, with the returned address moved up by 4465 bytes.
  const uint8_t* tail = static_cast<const uint8_t*>(Map(buffer, 70001, 100));
  if (whole && tail) {
    // whole and tail are two views of the same memory, so byte 70001 of the first is byte 0 of the
    // second.
    whole[70001] = 0x17;
    Expect(tail[0] == 0x17, "a view at an unaligned offset begins at that byte");
  }
  // Closing the handle leaves the views mapped.
  ExpectResult(g_thunks.Close(buffer), kVyroResultOk, "close the buffer");
  if (whole && tail) {
    whole[70002] = 0x18;
    Expect(tail[1] == 0x18, "its views still work");
  }
  // Unmapping goes by the view's address and so needs no live buffer handle.
  ExpectResult(g_thunks.UnmapBuffer(whole), kVyroResultOk, "unmap after close");
  ExpectResult(g_thunks.UnmapBuffer(const_cast<uint8_t*>(tail)), kVyroResultOk,
               "unmap the other after close");
  void* address = nullptr;
  // The variable still holds the old number, but Close took it out of the table.
  ExpectResult(g_thunks.MapBuffer(buffer, 0, 1, nullptr, &address), kVyroResultInvalidArgument,
               "map a closed handle");
}

// A region goes out of the library and back in, with its identity in the
// same byte order both ways.
void WrapAndUnwrapRegions() {
  VyroHandle buffer = CreateBuffer(5000);
  uint8_t* view = static_cast<uint8_t*>(Map(buffer, 0, 5000));
  // Marks the last byte, so that finding it again later shows the whole length survived the trip.
  if (view) view[4999] = 0x99;

  // From here on the memory passes along a chain: each Unwrap yields the Windows handle that the
  // next wrap takes in. Leaving out or moving a step breaks the ones after it.
  Unwrapped region = Unwrap(buffer);
  ExpectResult(region.result, kVyroResultOk, "unwrap a fresh buffer");
  Expect(region.num_handles == 1 && region.handle.struct_size == 16 &&
             region.handle.type == kVyroPlatformHandleTypeWindowsHandle && region.handle.value != 0,
         "one Windows handle");
  Expect(region.num_bytes == 5000 && region.access_mode == kVyroSharedMemoryAccessModeWritable,
         "5000 bytes, writable");
  const uint8_t zero[16] = {};
  Expect(std::memcmp(region.guid, zero, 16) != 0, "a non-zero identity");
  // Close serves as a probe: an invalid argument means the table no longer holds the handle.
  ExpectResult(g_thunks.Close(buffer), kVyroResultInvalidArgument,
               "the unwrapped handle is gone from the table");

  VyroHandle wrapped = 0;
  ExpectResult(g_thunks.WrapSharedMemoryRegion(&region.handle, 1, region.num_bytes, region.guid,
                                               region.access_mode, nullptr, &wrapped),
               kVyroResultOk, "wrap it again");
  const uint8_t* again = static_cast<const uint8_t*>(Map(wrapped, 0, 5000));
  Expect(again && again[4999] == 0x99, "the wrapped buffer holds the same memory");
  const Unwrapped round_trip = Unwrap(wrapped);
  Expect(round_trip.result == kVyroResultOk && std::memcmp(round_trip.guid, region.guid, 16) == 0 &&
             round_trip.num_bytes == 5000 && round_trip.access_mode == 1,
         "and unwraps to the same size, mode and identity bytes");

  // An identity the host chose: every byte comes back where it was.
  uint8_t chosen[16];
  // Fills the bytes with 0xF0 to 0xFF. No two are alike, so any swap within the identity shows up
  // in the comparison.
  for (int i = 0; i < 16; ++i) chosen[i] = static_cast<uint8_t>(0xF0 + i);
  ExpectResult(
      g_thunks.WrapSharedMemoryRegion(&round_trip.handle, 1, 5000, chosen, 1, nullptr, &wrapped),
      kVyroResultOk, "wrap with a chosen identity");
  const Unwrapped chosen_back = Unwrap(wrapped);
  Expect(chosen_back.result == kVyroResultOk && std::memcmp(chosen_back.guid, chosen, 16) == 0,
         "its identity bytes come back in their order");

  // A read-only region: from a read-only duplicate.
  ExpectResult(
      g_thunks.WrapSharedMemoryRegion(&chosen_back.handle, 1, 5000, chosen, 1, nullptr, &wrapped),
      kVyroResultOk, "wrap once more");
  VyroHandle read_only = 0;
  // This also makes wrapped itself read-only, which the later steps rely on.
  ExpectResult(Duplicate(wrapped, true, &read_only), kVyroResultOk, "a read-only duplicate");
  const Unwrapped read_only_region = Unwrap(read_only);
  Expect(read_only_region.access_mode == kVyroSharedMemoryAccessModeReadOnly, "unwraps read-only");
  // Declared writable, it is refused (and the handle closed), never a stop.
  MarkedForClosingCheck(AsHandle(read_only_region.handle.value));
  // Receives the output of wraps that must fail, so that wrapped goes on naming the live buffer.
  VyroHandle refused = 0;
  ExpectResult(
      g_thunks.WrapSharedMemoryRegion(&read_only_region.handle, 1, 5000, chosen,
                                      kVyroSharedMemoryAccessModeWritable, nullptr, &refused),
      kVyroResultUnknown, "a read-only section declared writable");
  Expect(WasClosed(AsHandle(read_only_region.handle.value)),
         "the library closed its handle, and the process goes on");

  // Other regions the library cannot adopt.
  const VyroPlatformHandle event = {
      sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeWindowsHandle,
      reinterpret_cast<uintptr_t>(
          MarkedForClosingCheck(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))};
  // The event is a valid Windows handle but not a section, so the refusal has to come from looking
  // at what the handle refers to.
  ExpectResult(g_thunks.WrapSharedMemoryRegion(&event, 1, 4096, chosen, 1, nullptr, &refused),
               kVyroResultUnknown, "an event as a region");
  Expect(WasClosed(AsHandle(event.value)), "whose handle the library closed");
  // Allowed because wrapped is already read-only; this is the row of DuplicateMatrix where a
  // read-only buffer gets a read-only duplicate.
  ExpectResult(Duplicate(wrapped, true, &read_only), kVyroResultOk, "one more read-only copy");
  Unwrapped for_size = Unwrap(read_only);
  // Mode 0 matches the read-only handle, so the size of 0 is the only thing wrong with this
  // region.
  ExpectResult(
      g_thunks.WrapSharedMemoryRegion(&for_size.handle, 1, 0, chosen, 0, nullptr, &refused),
      kVyroResultUnknown, "a region of 0 bytes");

  // No room for the handle: 8, and the buffer is gone all the same.
  uint32_t none = 0;
  // The record has its proper size, which leaves the zero handle count as the reason for the
  // refusal.
  VyroPlatformHandle slot = {sizeof(slot), 0, 0};
  uint64_t num_bytes = 0;
  uint8_t guid[16];
  uint32_t mode = 0;
  ExpectResult(
      g_thunks.UnwrapSharedMemoryRegion(wrapped, nullptr, &slot, &none, &num_bytes, guid, &mode),
      kVyroResultResourceExhausted, "unwrap into no room");
  // The failed unwrap used up the buffer too, so a caller cannot try again with more room.
  ExpectResult(g_thunks.Close(wrapped), kVyroResultInvalidArgument, "the buffer is gone");
}

// A wrapped Windows handle comes back as the same handle.
void WrapAndUnwrapHandles() {
  HANDLE event = MarkedForClosingCheck(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  VyroPlatformHandle record = {sizeof(record), kVyroPlatformHandleTypeWindowsHandle,
                               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event))};
  VyroHandle wrapped = 0;
  ExpectResult(g_thunks.WrapPlatformHandle(&record, nullptr, &wrapped), kVyroResultOk,
               "wrap an event");
  // Starts from 7 in both words, so that reading 0 afterwards proves the library wrote them.
  VyroSignalsState state = {7, 7};
  ExpectResult(g_thunks.QuerySignalsState(wrapped, &state), kVyroResultOk, "its signals");
  Expect(state.satisfied_signals == 0 && state.satisfiable_signals == 0, "are none");
  // Unwrapping it as a region takes it out of the table all the same, and
  // closes it.
  ExpectResult(g_thunks.UnwrapSharedMemoryRegion(wrapped, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr),
               kVyroResultInvalidArgument, "unwrap it as a region");
  Expect(WasClosed(event), "which closed the event");

  // The first event was closed by the failed unwrap, so the next checks need a new one, and the
  // record must be pointed at it.
  event = MarkedForClosingCheck(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  record.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event));
  ExpectResult(g_thunks.WrapPlatformHandle(&record, nullptr, &wrapped), kVyroResultOk,
               "wrap another event");
  VyroPlatformHandle out = {sizeof(out), 0, 0};
  VyroPlatformHandle short_out = {15, 0, 0};
  // Unlike the region unwrap above, this refusal leaves the handle in the table: the next call
  // unwraps the same one successfully.
  ExpectResult(g_thunks.UnwrapPlatformHandle(wrapped, nullptr, &short_out),
               kVyroResultInvalidArgument, "unwrap into a 15-byte record");
  ExpectResult(g_thunks.UnwrapPlatformHandle(wrapped, nullptr, &out), kVyroResultOk, "unwrap");
  Expect(out.struct_size == 16 && out.type == kVyroPlatformHandleTypeWindowsHandle &&
             AsHandle(out.value) == event,
         "the record holds the same handle");
  // The event is manual-reset and starts unsignalled, so a wait of 0 ms succeeds only if SetEvent
  // reached a live event through this handle.
  Expect(::SetEvent(event) && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0,
         "which still works");
  ExpectResult(g_thunks.UnwrapPlatformHandle(wrapped, nullptr, &out), kVyroResultInvalidArgument,
               "unwrap twice");

  // Closing a wrapped handle closes the Windows handle.
  ExpectResult(g_thunks.WrapPlatformHandle(&record, nullptr, &wrapped), kVyroResultOk,
               "wrap it to close it");
  ExpectResult(g_thunks.Close(wrapped), kVyroResultOk, "close");
  Expect(WasClosed(event), "the event handle is closed");

  // Records that carry no handle wrap nothing.
  const VyroPlatformHandle type0 = {sizeof(type0), 0, 1234};
  ExpectResult(g_thunks.WrapPlatformHandle(&type0, nullptr, &wrapped), kVyroResultOk,
               "wrap a record of type 0");
  // Starts from 9s so that the zeros checked next must have been written. The 1234 that went in
  // does not come back, because a record of type 0 has its value ignored.
  out = {sizeof(out), 9, 9};
  ExpectResult(g_thunks.UnwrapPlatformHandle(wrapped, nullptr, &out), kVyroResultOk, "unwrap it");
  Expect(out.struct_size == 16 && out.type == 0 && out.value == 0, "it unwraps to {16, 0, 0}");
  const VyroPlatformHandle short_record = {15, kVyroPlatformHandleTypeWindowsHandle, 0};
  ExpectResult(g_thunks.WrapPlatformHandle(&short_record, nullptr, &wrapped),
               kVyroResultInvalidArgument, "wrap a 15-byte record");
  ExpectResult(g_thunks.WrapPlatformHandle(nullptr, nullptr, &wrapped), kVyroResultInvalidArgument,
               "wrap no record");

  // A shared buffer is not a wrapped handle, and stays in the table.
  VyroHandle buffer = CreateBuffer(10);
  ExpectResult(g_thunks.UnwrapPlatformHandle(buffer, nullptr, &out), kVyroResultInvalidArgument,
               "unwrap a shared buffer as a handle");
  // The opposite of unwrapping an event as a region, which removes it: here the wrong kind is
  // refused and the buffer can still be closed.
  ExpectResult(g_thunks.Close(buffer), kVyroResultOk, "the buffer was left in the table");
}

}  // namespace

int main(int argc, char** argv) {
  // Output is unbuffered, so the lines of checks already made are not lost if a later call ends
  // the process.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 2) {
    std::printf("usage: vyro_buffer_host_fixture <case>\n");
    return 2;
  }
  auto get_thunks = vyro::host_test::LoadGetSystemThunks();
  if (!get_thunks) return 2;
  // The table carries its own size into the call, so the size is set before get_thunks runs.
  g_thunks.size = sizeof(g_thunks);
  get_thunks(&g_thunks);
  if (g_thunks.Initialize(nullptr) != kVyroResultOk) {
    std::printf("VyroInitialize failed\n");
    return 2;
  }
  const std::string name = argv[1];
  if (name == "create-and-info") {
    CreateAndInfo();
  } else if (name == "duplicate-matrix") {
    DuplicateMatrix();
  } else if (name == "map-and-unmap") {
    MapAndUnmap();
  } else if (name == "wrap-and-unwrap-regions") {
    WrapAndUnwrapRegions();
  } else if (name == "wrap-and-unwrap-handles") {
    WrapAndUnwrapHandles();
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return 2;
  }
  // Shutting down is a check like the others, so a failure here also turns the exit code to 1.
  ExpectResult(g_thunks.Shutdown(nullptr), kVyroResultOk, "shut down");
  return g_failures == 0 ? 0 : 1;
}
