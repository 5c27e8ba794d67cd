#include "base/win/nt_status.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(NtStatusTest, ReadsTheStatusOfTheLastFailedCall) {
  // Not a handle (handle values are multiples of four).
  ASSERT_FALSE(::CloseHandle(reinterpret_cast<HANDLE>(0x12345)));
  EXPECT_EQ(static_cast<uint32_t>(GetLastNtStatus()), 0xC0000008u);  // STATUS_INVALID_HANDLE

  ASSERT_EQ(::CreateFileW(L"no such directory\\file", GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(static_cast<uint32_t>(GetLastNtStatus()), 0xC000003Au);  // path not found
}

}  // namespace
}  // namespace base::win
