/*
 * Checks that the three flags and the owned handle come through defaults, move construction, move
 * assignment, taking and destruction, by noting the raw handle value first and comparing or
 * probing it afterwards.
 */
#include "vyro/public/cpp/platform/connection_params.h"

#include <windows.h>

#include <utility>

#include "gtest/gtest.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace vyro {
namespace {

// The call fails for a value that names no open handle, so its result alone answers; the flags are
// ignored.
bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// An unnamed event serves here because the endpoint merely has to own a closable handle; no pipe
// IO takes place.
PlatformChannelEndpoint MakeEventEndpoint() {
  return PlatformChannelEndpoint(
      PlatformHandle(base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))));
}

TEST(ConnectionParamsTest, DefaultsAreZeroAndEmpty) {
  ConnectionParams params;
  EXPECT_FALSE(params.is_direct_channel());
  EXPECT_FALSE(params.transfer_mark());
  EXPECT_FALSE(params.leak_transport_handle());
  EXPECT_FALSE(params.endpoint().is_valid());
}

TEST(ConnectionParamsTest, MoveCopiesTheFlagsAndMovesTheEndpoint) {
  ConnectionParams params(MakeEventEndpoint());
  EXPECT_FALSE(params.is_direct_channel());
  ASSERT_TRUE(params.endpoint().is_valid());
  HANDLE value = params.endpoint().platform_handle().GetHandle();
  params.set_is_direct_channel(true);
  params.set_leak_transport_handle(true);

  ConnectionParams moved(std::move(params));
  EXPECT_TRUE(moved.is_direct_channel());
  EXPECT_FALSE(moved.transfer_mark());
  EXPECT_TRUE(moved.leak_transport_handle());
  EXPECT_EQ(moved.endpoint().platform_handle().GetHandle(), value);
  EXPECT_FALSE(params.endpoint().is_valid());

  ConnectionParams assigned;
  // Set beforehand so that the assignment has something to overwrite: the mark must end as the
  // source's 0, not stay 1.
  assigned.set_transfer_mark(true);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.is_direct_channel());
  EXPECT_FALSE(assigned.transfer_mark());
  EXPECT_EQ(assigned.endpoint().platform_handle().GetHandle(), value);

  PlatformChannelEndpoint taken = assigned.TakeEndpoint();
  EXPECT_FALSE(assigned.endpoint().is_valid());
  EXPECT_TRUE(IsOpenHandle(value));
}

TEST(ConnectionParamsTest, DestructionClosesTheEndpoint) {
  HANDLE value;
  {
    ConnectionParams params(MakeEventEndpoint());
    value = params.endpoint().platform_handle().GetHandle();
    ASSERT_TRUE(IsOpenHandle(value));
  }
  // Probed with nothing opened in between, since Windows may give a closed handle's value to a new
  // object.
  EXPECT_FALSE(IsOpenHandle(value));
}

}  // namespace
}  // namespace vyro
