/*
 * Tests who owns a Windows handle, and what kind a PlatformHandle reports, after a move, close,
 * forget, export or import. Real events serve where it matters whether the handle is open, and
 * made-up values where only the 32-bit conversion does. A made-up value has to leave its holder
 * before the destructor runs, or the holder would close a handle it never owned.
 */
#include "vyro/public/cpp/platform/platform_handle.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "gtest/gtest.h"

namespace vyro {
namespace {

// Manual reset and initially unsignalled, so once set it stays set through a wait.
base::win::ScopedHandle MakeEvent() {
  return base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// The call fails for a value that is not open in this process. Windows may reuse a closed value,
// so probe before opening anything else.
bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(PlatformHandleTest, KindAndValidity) {
  PlatformHandle none;
  EXPECT_EQ(none.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(none.is_valid());

  // The kind alone does not make a holder valid.
  PlatformHandle empty_kind1{base::win::ScopedHandle()};
  EXPECT_EQ(empty_kind1.type(), PlatformHandle::Type::kHandle);
  EXPECT_FALSE(empty_kind1.is_valid());

  PlatformHandle event(MakeEvent());
  ASSERT_TRUE(event.is_valid());
  HANDLE value = event.GetHandle();

  PlatformHandle moved(std::move(event));
  EXPECT_EQ(moved.type(), PlatformHandle::Type::kHandle);
  EXPECT_EQ(moved.GetHandle(), value);
  // Reading the moved-from holder is intended: the move constructor has to reset the kind itself,
  // since copying the enum alone would leave kHandle behind.
  EXPECT_EQ(event.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(event.is_valid());

  PlatformHandle assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.GetHandle(), value);
  EXPECT_EQ(moved.type(), PlatformHandle::Type::kNone);

  assigned.Close();
  EXPECT_EQ(assigned.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(IsOpenHandle(value));
}

TEST(PlatformHandleTest, ForgetLeavesTheHandleOpen) {
  PlatformHandle handle(MakeEvent());
  HANDLE value = handle.GetHandle();
  EXPECT_EQ(handle.Forget(), value);
  EXPECT_EQ(handle.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(handle.is_valid());
  // Nothing owns the event now, so the test closes it by hand.
  EXPECT_TRUE(IsOpenHandle(value));
  ::CloseHandle(value);
}

TEST(PlatformHandleTest, DestructionCloses) {
  // Declared outside the block so that the raw value can still be probed once the holder is gone.
  HANDLE value;
  {
    PlatformHandle handle(MakeEvent());
    value = handle.GetHandle();
    ASSERT_TRUE(IsOpenHandle(value));
  }
  EXPECT_FALSE(IsOpenHandle(value));
}

TEST(PlatformHandleTest, ExportTo) {
  // Filled with 99 so that a field ExportTo failed to write would show.
  VyroPlatformHandle record{99, 99, 99};
  PlatformHandle().ExportTo(&record);
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, kVyroPlatformHandleTypeInvalid);
  EXPECT_EQ(record.value, 0u);

  record = {99, 99, 99};
  PlatformHandle(base::win::ScopedHandle()).ExportTo(&record);
  EXPECT_EQ(record.struct_size, 16u);
  // ExportTo chooses by kind, not validity, so an empty kind-1 holder still writes the handle
  // type, with value 0.
  EXPECT_EQ(record.type, kVyroPlatformHandleTypeWindowsHandle);
  EXPECT_EQ(record.value, 0u);

  // The handle passes to the record: the holder no longer closes it.
  PlatformHandle event(MakeEvent());
  HANDLE value = event.GetHandle();
  event.ExportTo(&record);
  EXPECT_EQ(event.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(event.is_valid());
  EXPECT_EQ(record.type, kVyroPlatformHandleTypeWindowsHandle);
  // A real handle value survives the cut to 32 bits and the sign extension, so the whole pointer
  // compares equal.
  EXPECT_EQ(record.value, reinterpret_cast<uintptr_t>(value));
  EXPECT_TRUE(IsOpenHandle(value));
  ::CloseHandle(value);

  // A value with bit 31 set is sign-extended. It is never closed: the
  // export hands it on.
  PlatformHandle high(base::win::ScopedHandle(reinterpret_cast<HANDLE>(uintptr_t{0x80000004})));
  high.ExportTo(&record);
  // 0x80000004 is negative as a signed 32-bit number, so widening fills the upper half with ones.
  EXPECT_EQ(record.value, 0xFFFFFFFF80000004u);
}

TEST(PlatformHandleTest, ImportFrom) {
  struct Case {
    const char* what;
    VyroPlatformHandle record;
    PlatformHandle::Type type;
    uintptr_t handle;
  };
  // A record of size 8 is refused and one of 24 accepted, as only sizes below 16 fail. 0x500000040
  // loses its upper half and gives 0x40; 0xFFFFFFFF widens to -1, INVALID_HANDLE_VALUE, which the
  // holder stores as nothing.
  const Case cases[] = {
      {"short record", {8, kVyroPlatformHandleTypeWindowsHandle, 0x40}, PlatformHandle::Type::kNone, 0},
      {"type 0", {16, kVyroPlatformHandleTypeInvalid, 0x40}, PlatformHandle::Type::kNone, 0},
      {"unknown type", {16, 2, 0x40}, PlatformHandle::Type::kNone, 0},
      {"value 0", {16, kVyroPlatformHandleTypeWindowsHandle, 0}, PlatformHandle::Type::kHandle, 0},
      {"value -1", {16, kVyroPlatformHandleTypeWindowsHandle, ~uint64_t{0}},
       PlatformHandle::Type::kHandle, 0},
      {"low 32 bits of -1", {16, kVyroPlatformHandleTypeWindowsHandle, 0xFFFFFFFFu},
       PlatformHandle::Type::kHandle, 0},
      {"only the low 32 bits count", {16, kVyroPlatformHandleTypeWindowsHandle, 0x500000040u},
       PlatformHandle::Type::kHandle, 0x40},
      {"bit 31 extends", {16, kVyroPlatformHandleTypeWindowsHandle, 0x80000040u},
       PlatformHandle::Type::kHandle, uintptr_t{0xFFFFFFFF80000040u}},
      {"longer record", {24, kVyroPlatformHandleTypeWindowsHandle, 0x40}, PlatformHandle::Type::kHandle,
       0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformHandle handle = PlatformHandle::ImportFrom(&c.record);
    // EXPECT and not ASSERT: an early return would skip Forget and let the destructor close a
    // made-up value.
    EXPECT_EQ(handle.type(), c.type);
    // An empty holder returns 0, so one comparison covers refused records and kind 1 without a
    // handle.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle.GetHandle()), c.handle);
    // The values are made up: never close them.
    handle.Forget();
  }
}

TEST(PlatformHandleTest, RoundTripKeepsAWorkingHandle) {
  PlatformHandle event(MakeEvent());
  VyroPlatformHandle record;
  event.ExportTo(&record);
  // Import takes over the handle the record owned. Importing the same record twice would leave two
  // holders closing one handle.
  PlatformHandle back = PlatformHandle::ImportFrom(&record);
  ASSERT_TRUE(back.is_valid());
  ASSERT_TRUE(::SetEvent(back.GetHandle()));
  // A zero timeout only polls, so this passes only if SetEvent reached the same event.
  EXPECT_EQ(::WaitForSingleObject(back.GetHandle(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace vyro
