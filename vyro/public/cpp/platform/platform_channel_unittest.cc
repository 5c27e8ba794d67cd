/*
 * Tests the connected pipe pair a PlatformChannel holds and the names generated for server pipes.
 * The helpers check a name's form and ask the system what an open pipe is called, so the pair
 * tests judge the real pipe rather than what the class says of it. Each test builds its own
 * channels and shares no state with the others.
 */
#include "vyro/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro {
namespace {

// Digits come out lowest first, so each goes in at the front: 120 grows as "0", "20", "120". The
// do-while runs once even for 0, which gives "0" and not an empty string.
std::u16string Decimal(unsigned long long value) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return text;
}

// Whether `name` is "<our process id>.<our thread id>.<1 to 20 decimal
// digits without a leading zero, or 0>".
::testing::AssertionResult IsGeneratedServerName(std::u16string_view name) {
  // The ids are the caller's, so this accepts only names generated on the thread that runs the
  // check.
  const std::u16string start =
      Decimal(::GetCurrentProcessId()) + u"." + Decimal(::GetCurrentThreadId()) + u".";
  // substr clamps its length, so a name shorter than the prefix fails the comparison instead of
  // throwing.
  if (name.substr(0, start.size()) != start) return ::testing::AssertionFailure() << "prefix";
  const std::u16string_view random = name.substr(start.size());
  // 20 digits is the length of the largest unsigned 64-bit value, 18446744073709551615.
  if (random.empty() || random.size() > 20) return ::testing::AssertionFailure() << "length";
  for (char16_t unit : random) {
    if (unit < u'0' || unit > u'9') return ::testing::AssertionFailure() << "digit";
  }
  // A lone "0" passes; "07" does not.
  if (random.size() > 1 && random[0] == u'0') {
    return ::testing::AssertionFailure() << "leading zero";
  }
  return ::testing::AssertionSuccess();
}

// The pipe's name as the system reports it for an open end: "\vyro.<name>".
std::u16string PipeNameOf(HANDLE pipe) {
  // FILE_NAME_INFO ends in a variable-length name, so the buffer adds room for 512 units and is
  // aligned for the cast.
  alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 512 * sizeof(WCHAR)] = {};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  // On failure the empty string makes the caller's prefix assertion fail.
  if (!::GetFileInformationByHandleEx(pipe, FileNameInfo, info, sizeof(buffer))) return u"";
  // FileNameLength counts bytes and the name need not be terminated, hence the explicit length in
  // units.
  return std::u16string(reinterpret_cast<const char16_t*>(info->FileName),
                        info->FileNameLength / sizeof(WCHAR));
}

TEST(PlatformChannelTest, GeneratedServerNames) {
  const std::u16string first = MakeRandomServerName();
  const std::u16string second = MakeRandomServerName();
  EXPECT_TRUE(IsGeneratedServerName(first));
  EXPECT_TRUE(IsGeneratedServerName(second));
  // Both names start with the same process and thread ids, so only the random part can differ.
  EXPECT_NE(first, second);
  EXPECT_LE(first.size(), kMaxGeneratedServerNameLength);
  EXPECT_TRUE(NamedPlatformChannel::IsValidReceivedServerName(first));
  EXPECT_EQ(PipePathFromServerName(u"1.2.3"), u"\\\\.\\pipe\\vyro.1.2.3");
}

TEST(PlatformChannelTest, EndsOfAPair) {
  PlatformChannel channel;
  ASSERT_TRUE(channel.local_endpoint().is_valid());
  ASSERT_TRUE(channel.remote_endpoint().is_valid());
  // Borrowed values: the channel still owns both handles and closes them.
  HANDLE local = channel.local_endpoint().platform_handle().GetHandle();
  HANDLE remote = channel.remote_endpoint().platform_handle().GetHandle();

  DWORD flags = 0, out_size = 0, in_size = 0, instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(local, &flags, &out_size, &in_size, &instances));
  // Exact equality also rules out a message-type pipe, which would set another flag.
  EXPECT_EQ(flags, DWORD{PIPE_SERVER_END | PIPE_TYPE_BYTE});
  EXPECT_EQ(out_size, 4096u);
  EXPECT_EQ(in_size, 4096u);
  // A maximum of one instance: no second server end can be created under this name.
  EXPECT_EQ(instances, 1u);
  ASSERT_TRUE(::GetNamedPipeInfo(remote, &flags, nullptr, nullptr, nullptr));
  EXPECT_EQ(flags, DWORD{PIPE_CLIENT_END | PIPE_TYPE_BYTE});

  // Only the end meant for another process is inheritable.
  DWORD handle_flags = 0;
  ASSERT_TRUE(::GetHandleInformation(local, &handle_flags));
  EXPECT_EQ(handle_flags & HANDLE_FLAG_INHERIT, 0u);
  ASSERT_TRUE(::GetHandleInformation(remote, &handle_flags));
  EXPECT_NE(handle_flags & HANDLE_FLAG_INHERIT, 0u);

  // Connected both ways, for overlapped IO.
  ASSERT_TRUE(test::WriteToPipe(local, "to the remote end"));
  EXPECT_EQ(test::ReadFromPipe(remote, 17), "to the remote end");
  ASSERT_TRUE(test::WriteToPipe(remote, "back"));
  EXPECT_EQ(test::ReadFromPipe(local, 4), "back");
}

TEST(PlatformChannelTest, PairsHaveRandomNamesOfTheirOwn) {
  PlatformChannel first;
  PlatformChannel second;
  const std::u16string first_name =
      PipeNameOf(first.local_endpoint().platform_handle().GetHandle());
  const std::u16string second_name =
      PipeNameOf(second.local_endpoint().platform_handle().GetHandle());
  const std::u16string prefix = u"\\vyro.";
  ASSERT_EQ(first_name.substr(0, prefix.size()), prefix);
  ASSERT_EQ(second_name.substr(0, prefix.size()), prefix);
  // The assertions above prove the prefix is present, so this substr cannot start past the end.
  EXPECT_TRUE(IsGeneratedServerName(std::u16string_view(first_name).substr(prefix.size())));
  EXPECT_TRUE(IsGeneratedServerName(std::u16string_view(second_name).substr(prefix.size())));
  EXPECT_NE(first_name, second_name);
}

TEST(PlatformChannelTest, DestroyingThePairClosesWhatItHolds) {
  PlatformChannelEndpoint local;
  {
    PlatformChannel channel;
    // The local end is moved out first, so it outlives the pair and can observe the closing.
    local = channel.TakeLocalEndpoint();
  }
  // The remote end went with the pair: the local end sees a closed peer.
  DWORD error = 0;
  EXPECT_EQ(test::ReadFromPipe(local.platform_handle().GetHandle(), 1, &error), "");
  EXPECT_EQ(error, DWORD{ERROR_BROKEN_PIPE});
}

}  // namespace
}  // namespace vyro
