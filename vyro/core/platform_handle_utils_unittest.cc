/*
 * Checks who owns each handle after a conversion: a section handle must arrive with the same
 * value, while a process handle must come back as a separate duplicate. The process test runs a
 * table of records through one helper and compares plain result numbers.
 */
#include "vyro/core/platform_handle_utils.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::IsOpenHandle;
using test::NewEvent;

uint32_t Convert(const VyroPlatformProcessHandle& record, base::Process* out) {
  return ProcessFromVyroPlatformProcessHandle(&record, out);
}

TEST(PlatformHandleUtilsTest, ARegionTravelsAsOneHandle) {
  base::win::ScopedHandle section = NewEvent();
  const HANDLE value = section.get();
  PlatformHandle first;
  // Starts with a live handle, so finding it empty afterwards shows that the call overwrote it.
  PlatformHandle second(NewEvent());
  RegionHandleToPlatformHandles(std::move(section), &first, &second);
  EXPECT_EQ(first.GetHandle(), value);
  EXPECT_FALSE(second.is_valid());

  base::win::ScopedHandle back;
  // A live handle goes in as the second argument so that its closing can be observed.
  base::win::ScopedHandle unused = NewEvent();
  const HANDLE unused_value = unused.get();
  PlatformHandlesToRegionHandle(&back, std::move(first), PlatformHandle(std::move(unused)));
  EXPECT_EQ(back.get(), value);
  EXPECT_FALSE(IsOpenHandle(unused_value));
}

TEST(PlatformHandleUtilsTest, TheProcessRecordGivesAProcessOfOurOwn) {
  // Released from its owner, so the test itself must close this handle at the end.
  const HANDLE host_handle = test::SelfAsPeer().Release();
  // The first number of each record is struct_size: 12 is below 16 and fails even with a live
  // handle, while 24 is accepted.
  const struct {
    const char* what;
    VyroPlatformProcessHandle record;
    uint32_t result;
    bool valid;
  } kCases[] = {
      {"a short record", {12, 0, reinterpret_cast<uintptr_t>(host_handle)}, 3, false},
      {"no process", {16, 0, 0}, 0, false},
      {"a process", {16, 0, reinterpret_cast<uintptr_t>(host_handle)}, 0, true},
      {"a longer record", {24, 0, reinterpret_cast<uintptr_t>(host_handle)}, 0, true},
      {"a value that is no handle", {16, 0, 0x7FF0}, 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    base::Process process = test::SelfAsPeer();  // replaced by the answer
    EXPECT_EQ(Convert(c.record, &process), c.result);
    // The process was valid before the call, so the invalid rows also show that the output is
    // emptied.
    EXPECT_EQ(process.IsValid(), c.valid);
    if (c.valid) {
      EXPECT_NE(process.Handle(), host_handle);  // a duplicate: the host keeps its own
      EXPECT_EQ(::GetProcessId(process.Handle()), ::GetCurrentProcessId());
    }
  }
  EXPECT_TRUE(IsOpenHandle(host_handle));
  ::CloseHandle(host_handle);
}

}  // namespace
}  // namespace vyro::core
