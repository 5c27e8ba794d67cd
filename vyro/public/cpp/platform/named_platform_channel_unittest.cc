#include "vyro/public/cpp/platform/named_platform_channel.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro {
namespace {

const wchar_t* AsWide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

HANDLE HandleOf(const PlatformChannelEndpoint& endpoint) {
  return endpoint.platform_handle().GetHandle();
}

// A name no server of another test uses.
std::u16string UniqueName(std::u16string_view what) {
  return std::u16string(what) + u"-" + base::Uint64ToString16(base::RandomUint64());
}

// The pipe's access list, read back from the pipe object, in SDDL.
std::u16string DaclOf(HANDLE pipe) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return u"<unreadable>";
  }
  wchar_t* text = nullptr;
  std::u16string result = u"<unconvertible>";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = reinterpret_cast<const char16_t*>(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

DWORD MaxInstancesOf(HANDLE pipe) {
  DWORD instances = 0;
  if (!::GetNamedPipeInfo(pipe, nullptr, nullptr, nullptr, &instances)) return 0;
  return instances;
}

TEST(NamedPlatformChannelTest, RandomServerNameAndDefaultDescriptor) {
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  ASSERT_TRUE(server.server_endpoint().is_valid());
  EXPECT_TRUE(NamedPlatformChannel::IsValidReceivedServerName(server.server_name()));
  EXPECT_EQ(DaclOf(HandleOf(server.server_endpoint())), kDefaultPipeSddl);

  DWORD flags = 0, out_size = 0, in_size = 0, instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(HandleOf(server.server_endpoint()), &flags, &out_size, &in_size,
                                 &instances));
  EXPECT_EQ(flags, DWORD{PIPE_SERVER_END | PIPE_TYPE_BYTE});
  EXPECT_EQ(out_size, 4096u);
  EXPECT_EQ(in_size, 4096u);
  // Unlimited instances; Wine reports the limit as all ones.
  EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == ~DWORD{0}) << instances;
  // Not meant for children.
  DWORD handle_flags = 0;
  ASSERT_TRUE(::GetHandleInformation(HandleOf(server.server_endpoint()), &handle_flags));
  EXPECT_EQ(handle_flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(NamedPlatformChannelTest, ChosenNameAndDescriptor) {
  NamedPlatformChannelOptions options;
  options.pipe_name = UniqueName(u"chosen name");
  options.sddl = u"D:(A;;GA;;;WD)";
  NamedPlatformChannel server(options);
  ASSERT_TRUE(server.server_endpoint().is_valid());
  EXPECT_EQ(server.server_name(), options.pipe_name);
  EXPECT_EQ(DaclOf(HandleOf(server.server_endpoint())), u"D:(A;;GA;;;WD)");
}

TEST(NamedPlatformChannelTest, ConnectReachesTheServer) {
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  ASSERT_TRUE(server.server_endpoint().is_valid());
  PlatformChannelEndpoint client = NamedPlatformChannel::Connect(server.server_name());
  ASSERT_TRUE(client.is_valid());
  DWORD handle_flags = 0;
  ASSERT_TRUE(::GetHandleInformation(HandleOf(client), &handle_flags));
  EXPECT_EQ(handle_flags & HANDLE_FLAG_INHERIT, 0u);

  ASSERT_TRUE(test::WriteToPipe(HandleOf(client), "hello server"));
  EXPECT_EQ(test::ReadFromPipe(HandleOf(server.server_endpoint()), 12), "hello server");
  ASSERT_TRUE(test::WriteToPipe(HandleOf(server.server_endpoint()), "hello client"));
  EXPECT_EQ(test::ReadFromPipe(HandleOf(client), 12), "hello client");
}

TEST(NamedPlatformChannelTest, ConnectToAnUnknownNameIsEmpty) {
  const DWORD start = ::GetTickCount();
  PlatformChannelEndpoint client = NamedPlatformChannel::Connect(UniqueName(u"nobody"));
  EXPECT_FALSE(client.is_valid());
  // No server to wait for: the answer does not wait out the time-out.
  EXPECT_LT(::GetTickCount() - start, 4000u);
}

// The system does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE everywhere; the
// instance limit of 1 refuses a second server all the same.
TEST(NamedPlatformChannelTest, SingleInstance) {
  NamedPlatformChannelOptions options;
  options.pipe_name = UniqueName(u"single");
  options.single_instance = true;
  NamedPlatformChannel first(options);
  ASSERT_TRUE(first.server_endpoint().is_valid());
  EXPECT_EQ(MaxInstancesOf(HandleOf(first.server_endpoint())), 1u);

  NamedPlatformChannel second(options);
  EXPECT_FALSE(second.server_endpoint().is_valid());
  EXPECT_EQ(second.server_name(), options.pipe_name);

  // Not even a server without the flag gets another instance.
  NamedPlatformChannelOptions shared = options;
  shared.single_instance = false;
  NamedPlatformChannel third(shared);
  EXPECT_FALSE(third.server_endpoint().is_valid());

  // Once the first is gone, the name is free again.
  first.TakeServerEndpoint().reset();
  NamedPlatformChannel again(options);
  EXPECT_TRUE(again.server_endpoint().is_valid());
}

TEST(NamedPlatformChannelTest, SharedNameGivesMoreInstances) {
  NamedPlatformChannelOptions options;
  options.pipe_name = UniqueName(u"shared");
  NamedPlatformChannel first(options);
  NamedPlatformChannel second(options);
  ASSERT_TRUE(first.server_endpoint().is_valid());
  ASSERT_TRUE(second.server_endpoint().is_valid());
  EXPECT_NE(HandleOf(first.server_endpoint()), HandleOf(second.server_endpoint()));

  // Each instance takes a client of its own.
  PlatformChannelEndpoint client_one = NamedPlatformChannel::Connect(options.pipe_name);
  PlatformChannelEndpoint client_two = NamedPlatformChannel::Connect(options.pipe_name);
  EXPECT_TRUE(client_one.is_valid());
  EXPECT_TRUE(client_two.is_valid());
}

TEST(NamedPlatformChannelTest, ReceivedServerNames) {
  struct Case {
    std::u16string name;
    bool valid;
  };
  const Case cases[] = {
      {u"1", true},
      {u"1234.5678.18446744073709551615", true},
      {u"4294967295.4294967295.18446744073709551615", true},  // 42 units
      {u"4294967295.4294967295.184467440737095516150", false},  // 43 units
      {u"..", true},
      {u"", false},
      {u"x\\..\\other", false},
      {u"1.2.3\\..\\x", false},
      {u"1/2", false},
      {u"1.2.3 ", false},
      {u"-1", false},
      {u"1:2", false},
      {u"\u0661", false},  // a digit, but not an ASCII one
      {u"\uFF11", false},  // a full-width digit
      {std::u16string(u"1\0" "2", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case of " << c.name.size() << " units, first "
                                    << (c.name.empty() ? 0 : int{c.name[0]}));
    EXPECT_EQ(NamedPlatformChannel::IsValidReceivedServerName(c.name), c.valid);
  }
}

// A received name that walks out of the pipe prefix would reach a pipe of
// another name (or, with more segments, a file).
TEST(NamedPlatformChannelTest, ReceivedNameCannotLeaveThePrefix) {
  const std::u16string other = UniqueName(u"vyro-test-other");
  const std::u16string other_path = u"\\\\.\\pipe\\" + other;
  base::win::ScopedHandle other_server(::CreateNamedPipeW(
      AsWide(other_path), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 5000, nullptr));
  ASSERT_TRUE(other_server.is_valid());
  const std::u16string escaping = u"x\\..\\" + other;

  // Taken as given, the name reaches the other pipe.
  EXPECT_TRUE(NamedPlatformChannel::Connect(escaping).is_valid());

  // Received, it is refused before any system call: no error is set.
  ::SetLastError(0x1234);
  EXPECT_FALSE(NamedPlatformChannel::ConnectToReceivedName(escaping).is_valid());
  EXPECT_EQ(::GetLastError(), 0x1234u);

  // A well-formed received name connects.
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  EXPECT_TRUE(NamedPlatformChannel::ConnectToReceivedName(server.server_name()).is_valid());
}

}  // namespace
}  // namespace vyro
