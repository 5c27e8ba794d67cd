/*
 * Checks the shared buffer dispatcher from creation to refusal of malformed serialized states,
 * reading results through mapped bytes, page protection, returned codes and logged text. Helpers
 * make a buffer or a raw section, map it, and read the access mode by serializing it inside a
 * transit that is then cancelled. Modes show up as the serialized numbers 0 (read-only), 1
 * (writable) and 2 (unsafe). Several tests change process-wide settings, such as the
 * configuration, the mapping budget or forced duplication failures, and put them back before going
 * on, because later steps and tests depend on the normal values.
 */
#include "vyro/core/shared_buffer_dispatcher.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/mapping_budget.h"
#include "base/memory/platform_shared_region.h"
#include "base/random_token.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/buffer_mapping.h"
#include "vyro/core/configuration.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {
namespace {

using base::SharedRegionMode;

// Passes no node controller, so the region is made directly. The checks are EXPECT because gtest's
// ASSERT macros need a function returning void; a failed creation is recorded and the caller gets
// a null pointer.
base::RefPtr<SharedBufferDispatcher> NewBuffer(uint64_t size) {
  base::RefPtr<SharedBufferDispatcher> buffer;
  VyroCreateSharedBufferOptions options;
  EXPECT_EQ(SharedBufferDispatcher::CheckCreateOptions(nullptr, &options), kVyroResultOk);
  EXPECT_EQ(SharedBufferDispatcher::CreateNew(options, nullptr, size, &buffer), kVyroResultOk);
  return buffer;
}

// Expects success, so ranges that should be refused call MapBuffer directly instead. The view
// belongs to the caller; written as a temporary, it is unmapped at the end of the statement while
// the bytes stay in the section.
std::unique_ptr<BufferMapping> Map(Dispatcher* buffer, uint64_t offset, uint64_t size) {
  std::unique_ptr<BufferMapping> mapping;
  EXPECT_EQ(buffer->MapBuffer(offset, size, &mapping), kVyroResultOk);
  return mapping;
}

// The protection of the page at `address`.
DWORD Protection(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  // 0 equals neither PAGE_READONLY nor PAGE_READWRITE, so a failed query fails the comparison in
  // the caller rather than passing for a protection.
  if (::VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return 0;
  return info.Protect;
}

// A buffer's serialized state and the handle that travels with it, read
// through a transit that is then cancelled: the buffer is left as it was.
struct Serialized {
  bool ok = false;
  uint8_t bytes[kSerializedSharedBufferSize] = {};
  PlatformHandle handle;

  uint64_t Size() const { return Read<uint64_t>(kSerializedSharedBufferSizeOffset); }
  uint32_t Mode() const { return Read<uint32_t>(kSerializedSharedBufferModeOffset); }
  // Copies the bytes out instead of casting a pointer, because the packed layout puts 64-bit
  // fields at offsets 12 and 20, which are not multiples of 8.
  template <typename Value>
  Value Read(size_t offset) const {
    Value value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
  }
};

// An empty buffer, or one already in transit, cannot begin a transit: the result then keeps ok
// false, zeroed bytes and an empty handle.
Serialized Serialize(Dispatcher* buffer) {
  Serialized out;
  if (!buffer->BeginTransit()) return out;
  out.ok = buffer->EndSerialize(out.bytes, nullptr, &out.handle);
  // Runs whether or not EndSerialize succeeded; a buffer left in transit would refuse the mapping,
  // duplication and closing that the tests do next.
  buffer->CancelTransit();
  return out;
}

// Needs a working handle duplication, since EndSerialize duplicates the section handle. A transit
// that cannot begin reads as 0, the same number as read-only, so a test expecting 0 gains from a
// second check such as the view's protection.
uint32_t ModeOf(Dispatcher* buffer) { return Serialize(buffer).Mode(); }

// A section of 64 KiB: writable, or with write access taken away.
base::win::ScopedHandle NewSection(bool writable) {
  base::PlatformSharedRegion region = base::PlatformSharedRegion::CreateWritable(65536);
  base::win::ScopedHandle section = region.PassHandle();
  if (writable) return section;
  // The writable handle is closed on return; the duplicate keeps the section alive, and its
  // narrower access is what makes the section count as read-only.
  return DuplicateHandleWithinProcess(section.get(), FILE_MAP_READ | SECTION_QUERY, 0);
}

// A serialized state as a peer would write it.
struct PeerState {
  // The defaults describe what NewSection(true) makes, 64 KiB and writable, with a nonzero
  // identity. A test case therefore changes just the field it is about.
  uint64_t size = 65536;
  uint32_t mode = 1;
  uint64_t guid_high = 0x1122334455667788ull;
  uint64_t guid_low = 0x99AABBCCDDEEFF00ull;

  std::vector<uint8_t> Bytes() const {
    // Starting from zeros leaves the last four bytes, at offset 28, at the 0 the format asks for;
    // the copies below fill offsets 0 to 27.
    std::vector<uint8_t> bytes(kSerializedSharedBufferSize, 0);
    std::memcpy(&bytes[kSerializedSharedBufferSizeOffset], &size, 8);
    std::memcpy(&bytes[kSerializedSharedBufferModeOffset], &mode, 4);
    std::memcpy(&bytes[kSerializedSharedBufferGuidHighOffset], &guid_high, 8);
    std::memcpy(&bytes[kSerializedSharedBufferGuidLowOffset], &guid_low, 8);
    return bytes;
  }
};

TEST(SharedBufferDispatcherTest, CreateOptions) {
  // The struct starts on an 8-byte boundary and pad takes 4 bytes, so options lies at offset 4 and
  // its address modulo 8 is 4 wherever the compiler places the variable.
  struct alignas(8) Padded {
    uint32_t pad;
    VyroCreateSharedBufferOptions options;
  };
  const struct {
    const char* what;
    uint32_t struct_size;
    uint32_t flags;
    VyroResult expected;
  } kCases[] = {
      {"3 bytes", 3, 0, kVyroResultInvalidArgument},
      {"4 bytes, flags not read", 4, 0xFFFF, kVyroResultOk},
      {"7 bytes, flags not read", 7, 1, kVyroResultOk},
      {"8 bytes, flags 0", 8, 0, kVyroResultOk},
      {"8 bytes, flags 1", 8, 1, kVyroResultUnimplemented},
      {"16 bytes, flags 0", 16, 0, kVyroResultOk},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The record's own alignment (4) is enough, as the public header lays
    // it out.
    Padded padded = {0, {c.struct_size, c.flags}};
    ASSERT_NE(reinterpret_cast<uintptr_t>(&padded.options) % 8, 0u);
    // Starts with values that are neither default, so finding 8 and 0 afterwards proves that the
    // function wrote the record, on refusals too.
    VyroCreateSharedBufferOptions out = {99, 99};
    EXPECT_EQ(SharedBufferDispatcher::CheckCreateOptions(&padded.options, &out), c.expected);
    EXPECT_EQ(out.struct_size, 8u);
    EXPECT_EQ(out.flags, 0u);
  }
  VyroCreateSharedBufferOptions out = {99, 99};
  EXPECT_EQ(SharedBufferDispatcher::CheckCreateOptions(nullptr, &out), kVyroResultOk);
  EXPECT_EQ(out.struct_size, 8u);
}

TEST(SharedBufferDispatcherTest, CreationLimits) {
  VyroCreateSharedBufferOptions options;
  SharedBufferDispatcher::CheckCreateOptions(nullptr, &options);
  NodeController node_controller;
  base::RefPtr<SharedBufferDispatcher> buffer;
  EXPECT_EQ(SharedBufferDispatcher::CreateNew(options, &node_controller, 0, &buffer),
            kVyroResultInvalidArgument);
  // One byte above 1 GiB is refused and exactly 1 GiB is accepted below, which pins the default
  // maximum as inclusive.
  EXPECT_EQ(SharedBufferDispatcher::CreateNew(options, &node_controller, 0x40000001, &buffer),
            kVyroResultResourceExhausted);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(SharedBufferDispatcher::CreateNew(options, &node_controller, 0x40000000, &buffer),
            kVyroResultOk);
  VyroSharedBufferInfo info = {sizeof(info), 0, 0};
  EXPECT_EQ(buffer->GetBufferInfo(&info), kVyroResultOk);
  EXPECT_EQ(info.size, 0x40000000u);
  EXPECT_EQ(ModeOf(buffer.get()), 1u) << "a new buffer is writable";
  // Lets go of the 1 GiB section before the rest of the test makes more buffers.
  buffer->Close();

  // The maximum is the configuration's.
  VyroConfiguration configuration = GetConfiguration();
  // The configuration is shared by the whole process, so the old one is kept and put back at the
  // end. The checks between are EXPECT, which carry on after a failure, so the restore is still
  // reached.
  const VyroConfiguration saved = configuration;
  configuration.max_shared_memory_num_bytes = 4096;
  SetConfiguration(configuration);
  EXPECT_EQ(SharedBufferDispatcher::CreateNew(options, nullptr, 4097, &buffer),
            kVyroResultResourceExhausted);
  EXPECT_EQ(SharedBufferDispatcher::CreateNew(options, nullptr, 4096, &buffer), kVyroResultOk);
  SetConfiguration(saved);
}

// Every starting mode against both requests: the answer, the mode of both
// handles afterwards, and whether their views can be written.
TEST(SharedBufferDispatcherTest, DuplicateModeMatrix) {
  // kFresh is a buffer not yet duplicated, in mode 1. The other two are reached through a first
  // duplicate, read-only or writable, because creation gives a writable buffer.
  enum Start { kFresh, kReadOnly, kUnsafe };
  const struct {
    const char* what;
    Start start;
    bool read_only;
    VyroResult expected;
    uint32_t mode_after;
  } kCases[] = {
      {"fresh, read-only", kFresh, true, kVyroResultOk, 0},
      {"fresh, writable", kFresh, false, kVyroResultOk, 2},
      {"read-only, read-only", kReadOnly, true, kVyroResultOk, 0},
      {"read-only, writable", kReadOnly, false, kVyroResultFailedPrecondition, 0},
      {"unsafe, read-only", kUnsafe, true, kVyroResultFailedPrecondition, 2},
      {"unsafe, writable", kUnsafe, false, kVyroResultOk, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(4096);
    // Written before any duplicate is made, while the buffer can still be mapped writable; the
    // read-only rows could not store the byte later.
    static_cast<uint8_t*>(Map(buffer.get(), 0, 4096)->GetMemory())[7] = 0x42;
    base::RefPtr<Dispatcher> first;
    if (c.start != kFresh) {
      // Flag 1 asks for a read-only duplicate and 0 for a writable one. So kReadOnly brings the
      // buffer from mode 1 to 0, and kUnsafe from 1 to 2.
      const VyroDuplicateBufferHandleOptions options = {8, c.start == kReadOnly ? 1u : 0u};
      ASSERT_EQ(buffer->DuplicateBufferHandle(&options, &first), kVyroResultOk);
    }
    const VyroDuplicateBufferHandleOptions options = {8, c.read_only ? 1u : 0u};
    base::RefPtr<Dispatcher> second;
    EXPECT_EQ(buffer->DuplicateBufferHandle(&options, &second), c.expected);
    // Checked for refusals as well: a writable duplicate of a read-only buffer must leave it at 0,
    // and a read-only duplicate of an unsafe one must leave it at 2.
    EXPECT_EQ(ModeOf(buffer.get()), c.mode_after);
    if (c.expected != kVyroResultOk) {
      EXPECT_EQ(second, nullptr);
      continue;
    }
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetType(), DispatcherType::kSharedBuffer);
    EXPECT_EQ(ModeOf(second.get()), c.mode_after);
    // The duplicate made during setup must still agree with the other handles; fresh rows have
    // none.
    if (first) {
      EXPECT_EQ(ModeOf(first.get()), c.mode_after);
    }
    for (Dispatcher* handle : {static_cast<Dispatcher*>(buffer.get()), second.get()}) {
      std::unique_ptr<BufferMapping> view = Map(handle, 0, 4096);
      EXPECT_EQ(static_cast<const uint8_t*>(view->GetMemory())[7], 0x42);
      // The mode is a number each dispatcher reports about itself, so the page protection confirms
      // what the view really allows. Mode 0 must give PAGE_READONLY and mode 2 PAGE_READWRITE,
      // from the original and from the duplicate.
      EXPECT_EQ(Protection(view->GetMemory()),
                static_cast<DWORD>(c.mode_after == 0 ? PAGE_READONLY : PAGE_READWRITE));
    }
  }
}

// A duplicate the system refuses answers 8, makes no dispatcher and leaves
// the buffer as it was: still writable when it was, its bytes intact.
TEST(SharedBufferDispatcherTest, ARefusedDuplicateChangesNothing) {
  const struct {
    const char* what;
    bool start_unsafe;
    bool read_only;
    uint32_t mode;
  } kCases[] = {
      {"read-only conversion of a writable buffer", false, true, 1},
      {"writable duplicate of a writable buffer", false, false, 1},
      {"writable duplicate of an unsafe buffer", true, false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(4096);
    base::RefPtr<Dispatcher> other;
    if (c.start_unsafe) {
      // Null options ask for a writable duplicate, which moves the buffer from mode 1 to 2 before
      // the failure is forced.
      ASSERT_EQ(buffer->DuplicateBufferHandle(nullptr, &other), kVyroResultOk);
    }
    std::unique_ptr<BufferMapping> before = Map(buffer.get(), 0, 4096);
    static_cast<uint8_t*>(before->GetMemory())[1] = 0x33;
    const VyroDuplicateBufferHandleOptions options = {8, c.read_only ? 1u : 0u};
    base::RefPtr<Dispatcher> duplicate;
    {
      // The forced failure ends with this block. It must be over before ModeOf below, which
      // duplicates the section handle itself and would fail for the same reason.
      ScopedHandleDuplicationFailureForTesting failing;
      EXPECT_EQ(buffer->DuplicateBufferHandle(&options, &duplicate), kVyroResultResourceExhausted);
    }
    EXPECT_EQ(duplicate, nullptr);
    EXPECT_EQ(ModeOf(buffer.get()), c.mode);
    // A new view, not the one from before the refusal: an old view would stay writable even if the
    // buffer had lost its write access.
    std::unique_ptr<BufferMapping> after = Map(buffer.get(), 0, 4096);
    EXPECT_EQ(Protection(after->GetMemory()), static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(static_cast<const uint8_t*>(after->GetMemory())[1], 0x33);
    // And once the system agrees, the same duplicate works.
    EXPECT_EQ(buffer->DuplicateBufferHandle(&options, &duplicate), kVyroResultOk);
  }
}

TEST(SharedBufferDispatcherTest, DuplicateOptionsAndTransit) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(4096);
  base::RefPtr<Dispatcher> duplicate;
  // 3 bytes cannot hold even the size field, while 8 bytes with flag 2 is a complete record asking
  // for something unknown. The two mistakes get different answers.
  const VyroDuplicateBufferHandleOptions three = {3, 0};
  const VyroDuplicateBufferHandleOptions flags2 = {8, 2};
  EXPECT_EQ(buffer->DuplicateBufferHandle(&three, &duplicate), kVyroResultInvalidArgument);
  EXPECT_EQ(buffer->DuplicateBufferHandle(&flags2, &duplicate), kVyroResultUnimplemented);
  ASSERT_TRUE(buffer->BeginTransit());
  // Null options are accepted on an idle buffer, so this refusal can come from the transit alone.
  EXPECT_EQ(buffer->DuplicateBufferHandle(nullptr, &duplicate), kVyroResultInvalidArgument);
  buffer->CancelTransit();
  // A record too short for flags asks for a writable duplicate.
  const VyroDuplicateBufferHandleOptions four = {4, 1};
  // Flag 1 would ask for read-only had it been read; mode 2 below shows that it was not.
  EXPECT_EQ(buffer->DuplicateBufferHandle(&four, &duplicate), kVyroResultOk);
  EXPECT_EQ(ModeOf(duplicate.get()), 2u);
}

TEST(SharedBufferDispatcherTest, MapRanges) {
  constexpr uint64_t kSize = 100000;
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(kSize);
  // The last two sums overflow 64 bits: 2^64 - 6 plus 10 gives 4, and 2^63 twice gives 0. A check
  // that adds offset and size and compares with 100000 would accept both. The last byte, at offset
  // 99999, is also not a multiple of the 64 KiB granularity Windows needs for a view, so callers
  // need not align offsets.
  const struct {
    const char* what;
    uint64_t offset;
    uint64_t size;
    VyroResult expected;
  } kCases[] = {
      {"the whole buffer", 0, kSize, kVyroResultOk},
      {"the last byte", kSize - 1, 1, kVyroResultOk},
      {"0 bytes", 0, 0, kVyroResultInvalidArgument},
      {"one past the end", 1, kSize, kVyroResultInvalidArgument},
      {"at the end", kSize, 1, kVyroResultInvalidArgument},
      {"a huge offset", ~uint64_t{0}, 1, kVyroResultInvalidArgument},
      {"a sum that wraps into range", ~uint64_t{0} - 5, 10, kVyroResultInvalidArgument},
      {"half the range twice", uint64_t{1} << 63, uint64_t{1} << 63, kVyroResultInvalidArgument},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BufferMapping> mapping;
    std::string text;
    {
      base::test::ScopedStderrCapture capture;
      EXPECT_EQ(buffer->MapBuffer(c.offset, c.size, &mapping), c.expected);
      text = capture.Text();
    }
    // Bad ranges must be turned away before a mapping is attempted, so the line logged for a
    // failed mapping must not appear.
    EXPECT_EQ(text.find("Failed to map"), std::string::npos) << text;
    EXPECT_EQ(mapping != nullptr && mapping->IsValid(), c.expected == kVyroResultOk);
  }
  // Offset 0 with 1 byte is a valid range, so the two refusals that follow come from the buffer's
  // state: first in transit, then closed.
  ASSERT_TRUE(buffer->BeginTransit());
  std::unique_ptr<BufferMapping> mapping;
  EXPECT_EQ(buffer->MapBuffer(0, 1, &mapping), kVyroResultInvalidArgument);
  buffer->CancelTransit();
  ASSERT_EQ(buffer->Close(), kVyroResultOk);
  EXPECT_EQ(buffer->MapBuffer(0, 1, &mapping), kVyroResultInvalidArgument);
}

TEST(SharedBufferDispatcherTest, AMappingTheRegionRefusesIsLogged) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(4096);
  // With a budget of 0 even a valid range cannot be mapped, which reaches the failure inside the
  // region rather than the range check.
  const uint64_t saved = base::ProcessMappingBudget().SetLimitForTesting(0);
  std::unique_ptr<BufferMapping> mapping;
  std::string text;
  {
    base::test::ScopedStderrCapture capture;
    EXPECT_EQ(buffer->MapBuffer(0, 4096, &mapping), kVyroResultResourceExhausted);
    text = capture.Text();
  }
  base::ProcessMappingBudget().SetLimitForTesting(saved);
  // The match covers the file name and the number in parentheses as well as the message, so a
  // change to that printed prefix fails this test too.
  EXPECT_NE(text.find(":ERROR:shared_buffer_dispatcher.cc(305)] Failed to map shared memory "
                      "region."),
            std::string::npos)
      << text;
  EXPECT_EQ(buffer->MapBuffer(0, 4096, &mapping), kVyroResultOk);
}

TEST(SharedBufferDispatcherTest, Info) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(12345);
  EXPECT_EQ(buffer->GetBufferInfo(nullptr), kVyroResultInvalidArgument);
  // The flags word starts at an odd value so that any write to it would show. The size must come
  // back as the 12345 asked for, not rounded up to whole pages.
  VyroSharedBufferInfo info = {16, 0x77, 0};
  EXPECT_EQ(buffer->GetBufferInfo(&info), kVyroResultOk);
  EXPECT_EQ(info.struct_size, 16u);
  EXPECT_EQ(info.flags, 0x77u) << "the flags word is not written";
  EXPECT_EQ(info.size, 12345u);
}

// The 32 bytes and the section handle a message carries, and the buffer the
// receiver makes of them.
TEST(SharedBufferDispatcherTest, SerializedStateRoundTrips) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(5000);
  std::unique_ptr<BufferMapping> sender_view = Map(buffer.get(), 0, 5000);
  static_cast<uint8_t*>(sender_view->GetMemory())[4999] = 0x5A;
  // The port count starts at 9 because the expected answer is 0: a count left unwritten would
  // otherwise pass.
  uint32_t num_bytes = 0, num_ports = 9, num_handles = 0;
  buffer->StartSerialize(&num_bytes, &num_ports, &num_handles);
  EXPECT_EQ(num_bytes, 32u);
  EXPECT_EQ(num_ports, 0u);
  EXPECT_EQ(num_handles, 1u);

  ASSERT_TRUE(buffer->BeginTransit());
  EXPECT_FALSE(buffer->BeginTransit()) << "already in transit";
  // Closing or taking the region during a transit must be refused without harm, since EndSerialize
  // below still needs the region.
  EXPECT_EQ(buffer->Close(), kVyroResultInvalidArgument);
  EXPECT_FALSE(buffer->TakeRegion().IsValid());
  // One byte longer than the state and filled with 0xEE, so that a write past the end changes
  // state[32].
  uint8_t state[33];
  std::memset(state, 0xEE, sizeof(state));
  PlatformHandle handle;
  ASSERT_TRUE(buffer->EndSerialize(state, nullptr, &handle));
  EXPECT_EQ(state[32], 0xEE) << "nothing past the 32 bytes";
  Serialized fields;
  std::memcpy(fields.bytes, state, 32);
  EXPECT_EQ(fields.Size(), 5000u);
  EXPECT_EQ(fields.Mode(), 1u);
  // Joining the halves with OR accepts an identity in which one half happens to be 0. Both being 0
  // would make the receiver refuse the state.
  EXPECT_NE(fields.Read<uint64_t>(kSerializedSharedBufferGuidHighOffset) |
                fields.Read<uint64_t>(kSerializedSharedBufferGuidLowOffset),
            0u);
  EXPECT_EQ(fields.Read<uint32_t>(kSerializedSharedBufferZeroOffset), 0u);
  ASSERT_TRUE(handle.is_valid());
  // Closes the sender's own handle. From here the duplicate in handle and the sender's view keep
  // the section alive until the receiver adopts it.
  buffer->CompleteTransitAndClose();

  // The sender's buffer is empty now; its views stay.
  VyroSharedBufferInfo info = {16, 0, 0};
  EXPECT_EQ(buffer->GetBufferInfo(&info), kVyroResultOk);
  EXPECT_EQ(info.size, 0u);
  EXPECT_FALSE(buffer->BeginTransit());
  std::unique_ptr<BufferMapping> mapping;
  EXPECT_EQ(buffer->MapBuffer(0, 1, &mapping), kVyroResultInvalidArgument);

  base::RefPtr<Dispatcher> received = Dispatcher::Deserialize(
      static_cast<int32_t>(DispatcherType::kSharedBuffer), state, 32, nullptr, 0, &handle, 1);
  ASSERT_NE(received, nullptr);
  EXPECT_FALSE(handle.is_valid()) << "the receiver took the handle";
  std::unique_ptr<BufferMapping> receiver_view = Map(received.get(), 0, 5000);
  EXPECT_EQ(static_cast<const uint8_t*>(receiver_view->GetMemory())[4999], 0x5A);
  // Writing on the receiver's side and reading on the sender's proves that both views show the
  // same memory, not a copy.
  static_cast<uint8_t*>(receiver_view->GetMemory())[0] = 0xA5;
  EXPECT_EQ(static_cast<const uint8_t*>(sender_view->GetMemory())[0], 0xA5);
  Serialized again = Serialize(received.get());
  EXPECT_EQ(std::memcmp(again.bytes, state, 32), 0) << "the same size, mode and identity";
}

// A message that fails to build after this buffer was serialized: the
// message drops what it holds, the transit is cancelled, and the sender's
// buffer still works.
TEST(SharedBufferDispatcherTest, ACancelledTransitLeavesAWorkingBuffer) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(4096);
  static_cast<uint8_t*>(Map(buffer.get(), 0, 4096)->GetMemory())[3] = 0x21;
  // Both rounds use the same buffer, so the second also shows that a cancelled transit can be
  // followed by another.
  for (bool serialization_fails : {false, true}) {
    SCOPED_TRACE(serialization_fails ? "its own serialization failed" : "a later one failed");
    ASSERT_TRUE(buffer->BeginTransit());
    {
      uint8_t state[32];
      PlatformHandle handle;
      // Optional, so that the failure is forced in the second round alone and lifted at the end of
      // the block. The state and handle go there too, before the cancel, as when a message drops
      // what it holds.
      std::optional<ScopedHandleDuplicationFailureForTesting> failing;
      if (serialization_fails) failing.emplace();
      EXPECT_EQ(buffer->EndSerialize(state, nullptr, &handle), !serialization_fails);
      EXPECT_EQ(handle.is_valid(), !serialization_fails);
    }
    buffer->CancelTransit();
    std::unique_ptr<BufferMapping> view = Map(buffer.get(), 0, 4096);
    EXPECT_EQ(static_cast<const uint8_t*>(view->GetMemory())[3], 0x21);
    EXPECT_EQ(ModeOf(buffer.get()), 1u);
  }
}

TEST(SharedBufferDispatcherTest, TakeRegion) {
  base::RefPtr<SharedBufferDispatcher> buffer = NewBuffer(777);
  // Read while the buffer still has its region; an emptied buffer cannot begin the transit that
  // ModeOf uses.
  const uint32_t mode = ModeOf(buffer.get());
  base::PlatformSharedRegion region = buffer->TakeRegion();
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetSize(), 777u);
  EXPECT_EQ(static_cast<uint32_t>(region.GetMode()), mode);
  EXPECT_FALSE(buffer->TakeRegion().IsValid()) << "the buffer is empty now";
  EXPECT_FALSE(buffer->BeginTransit());
  EXPECT_EQ(buffer->Close(), kVyroResultOk);

  base::RefPtr<SharedBufferDispatcher> wrapped;
  EXPECT_EQ(SharedBufferDispatcher::WrapRegion(base::PlatformSharedRegion(), &wrapped),
            kVyroResultInvalidArgument);
  // The region taken out above goes into a new dispatcher, and its size of 777 must survive the
  // trip.
  EXPECT_EQ(SharedBufferDispatcher::WrapRegion(std::move(region), &wrapped), kVyroResultOk);
  VyroSharedBufferInfo info = {16, 0, 0};
  EXPECT_EQ(wrapped->GetBufferInfo(&info), kVyroResultOk);
  EXPECT_EQ(info.size, 777u);
}

// States a peer may send. The section must be what the state declares: a
// mismatch is refused like any other bad state, never a stop.
TEST(SharedBufferDispatcherTest, DeserializationRefusesBadStates) {
  enum Section { kNone, kWritable, kReadOnly, kEvent };
  struct Case {
    const char* what;
    PeerState state;
    size_t num_bytes;
    uint64_t num_ports;
    std::vector<Section> handles;
    const char* line;  // the expected ERROR line, "" for none; null: accepted
  };
  // Returns a default peer state after the given change, so each row shows just what differs from
  // a valid state.
  auto with = [](auto change) {
    PeerState state;
    change(state);
    return state;
  };
  const Case kCases[] = {
      {"a writable section", {}, 32, 0, {kWritable}, nullptr},
      {"a read-only section", with([](PeerState& s) { s.mode = 0; }), 32, 0, {kReadOnly}, nullptr},
      {"an unsafe section", with([](PeerState& s) { s.mode = 2; }), 32, 0, {kWritable}, nullptr},
      {"31 bytes",
       {},
       31,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(130)] Invalid serialized shared buffer dispatcher (bad size)"},
      {"33 bytes",
       {},
       33,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(130)] Invalid serialized shared buffer dispatcher (bad size)"},
      {"size 0",
       with([](PeerState& s) { s.size = 0; }),
       32,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(138)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes)"},
      {"a port", {}, 32, 1, {kWritable}, ""},
      {"no handle", {}, 32, 0, {}, ""},
      {"two handles", {}, 32, 0, {kWritable, kWritable}, ""},
      {"a zero identity",
       with([](PeerState& s) {
         s.guid_high = 0;
         s.guid_low = 0;
       }),
       32,
       0,
       {kWritable},
       ""},
      {"mode 3",
       with([](PeerState& s) { s.mode = 3; }),
       32,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(189)] Invalid serialized shared buffer access mode."},
      {"a size of 2^31",
       with([](PeerState& s) { s.size = uint64_t{1} << 31; }),
       32,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
      {"a writable section declared read-only",
       with([](PeerState& s) { s.mode = 0; }),
       32,
       0,
       {kWritable},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
      {"a read-only section declared writable",
       {},
       32,
       0,
       {kReadOnly},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
      {"a read-only section declared unsafe",
       with([](PeerState& s) { s.mode = 2; }),
       32,
       0,
       {kReadOnly},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
      {"an event as the section",
       {},
       32,
       0,
       {kEvent},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
      {"an empty handle",
       {},
       32,
       0,
       {kNone},
       "shared_buffer_dispatcher.cc(199)] Invalid serialized shared buffer dispatcher (invalid "
       "num_bytes?)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.state.Bytes();
    // Cuts the 32 bytes to 31 or extends them with a zero to 33 for the two size cases; the other
    // rows keep their length.
    bytes.resize(c.num_bytes, 0);
    std::vector<PlatformHandle> handles;
    std::vector<HANDLE> values;
    for (Section section : c.handles) {
      base::win::ScopedHandle handle;
      if (section == kWritable) handle = NewSection(true);
      if (section == kReadOnly) handle = NewSection(false);
      if (section == kEvent) handle = test::NewEvent();
      // The raw value is noted before ownership moves into handles, because afterwards it is the
      // one way to ask whether that handle was closed.
      values.push_back(handle.get());
      handles.emplace_back(std::move(handle));
    }
    std::string text;
    base::RefPtr<Dispatcher> received;
    // Read before anything else opens a handle that could take a closed
    // one's value.
    std::vector<bool> still_open;
    {
      base::test::ScopedStderrCapture capture;
      // The port case passes a count of 1 with a null array, so it must be refused on the count,
      // before a name is read.
      received = Dispatcher::Deserialize(static_cast<int32_t>(DispatcherType::kSharedBuffer),
                                         bytes.data(), bytes.size(), nullptr, c.num_ports,
                                         handles.data(), handles.size());
      for (HANDLE value : values) still_open.push_back(value && test::IsOpenHandle(value));
      text = capture.Text();
    }
    if (!c.line) {
      ASSERT_NE(received, nullptr) << text;
      // An accepted buffer must report the mode and size the peer declared, and the whole 64 KiB
      // section must be mappable.
      EXPECT_EQ(ModeOf(received.get()), c.state.mode);
      EXPECT_EQ(Serialize(received.get()).Size(), c.state.size);
      EXPECT_EQ(Map(received.get(), 0, 65536)->IsValid(), true);
      continue;
    }
    EXPECT_EQ(received, nullptr);
    if (*c.line) {
      EXPECT_NE(text.find(std::string(":ERROR:") + c.line), std::string::npos) << text;
    } else {
      // Cases with an empty line are refused silently: a port, a wrong number of handles, a zero
      // identity.
      EXPECT_EQ(text.find("shared_buffer_dispatcher"), std::string::npos) << text;
    }
    // A handle the state refused before adopting it stays with the caller;
    // one given to adoption is closed with the refusal.
    const bool adopted = c.line && std::string(c.line).find("(199)") != std::string::npos;
    // Example: mode 3 logs the line with 189, so its section must still be open and handles closes
    // it at the end of the round. An event logs the line with 199, so it must already be closed.
    // The empty handle of kNone has no value to test and is skipped.
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i]) {
        EXPECT_EQ(still_open[i], !adopted);
      }
    }
  }
}

}  // namespace
}  // namespace vyro::core
