/*
 * Tests of the working directory and its descriptor, run against the real file system and security
 * calls. UnpackDirectoryTest gives each test an empty parent directory and, through
 * ScopedTestPlatform, a stub platform whose random bytes come from ScriptedRandom, so directory
 * names are predictable and the draws can be counted. Tests replace the volume flags in that same
 * platform to imitate other file systems. The draws and the call counter are static, so each
 * ScopedTestPlatform resets them, and a test that counts a second phase sets the counter back
 * itself.
 */
#include "brevand/unpack_directory.h"

#include <sddl.h>

#include <regex>
#include <string>
#include <vector>

#include "brevand/stub_platform.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

// Random bytes from a list the test sets; counts the calls.
struct ScriptedRandom {
  static void Fill(void* buffer, ULONG size) {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // Once the list is used up its last entry repeats, so a single entry makes every attempt draw
    // the same name. The list and its entries must not be empty.
    const std::vector<unsigned char>& next =
        draws[calls < draws.size() ? calls : draws.size() - 1];
    for (ULONG i = 0; i < size; ++i) bytes[i] = next[i % next.size()];
    ++calls;
  }
  static inline std::vector<std::vector<unsigned char>> draws;
  static inline size_t calls = 0;
};

// Installs the scripted random source, and optionally volume flags.
class ScopedTestPlatform {
 public:
  // Starts from a copy of the current platform, so whatever a test does not replace keeps working
  // as before. The default draw encodes to 3F0A9BC4, which gives the name TX_3F0A9.tmp.
  ScopedTestPlatform() : platform_(CurrentStubPlatform()) {
    ScriptedRandom::calls = 0;
    ScriptedRandom::draws = {{0x3F, 0x0A, 0x9B, 0xC4}};
    platform_.fill_random = &ScriptedRandom::Fill;
    previous_ = SetStubPlatformForTesting(&platform_);
  }
  // The previous platform has to be put back because the installed one is a member of this object
  // and ends with it.
  ~ScopedTestPlatform() { SetStubPlatformForTesting(previous_); }
  // Gives access to the installed platform itself, so a test can change a function after
  // construction.
  StubPlatform& platform() { return platform_; }

 private:
  StubPlatform platform_;
  const StubPlatform* previous_;
};

// Only the DACL is converted to text, so owner and group never appear in the expected strings.
std::wstring SddlText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring result = text ? text : L"";
  LocalFree(text);
  return result;
}

std::wstring OwnerSid() {
  wchar_t* sid = nullptr;
  EXPECT_TRUE(GetProcessOwnerSidString(&sid));
  std::wstring result = sid ? sid : L"";
  LocalFree(sid);
  return result;
}

class UnpackDirectoryTest : public testing::Test {
 protected:
  // The tree is removed before it is made as well, so directories left by an interrupted run
  // cannot take a name that a test expects to be free.
  void SetUp() override {
    parent_ = test::ScratchDirectory() + L"unpack_parent\\";
    test::RemoveTree(parent_);
    ASSERT_TRUE(test::MakeDirectories(parent_));
  }
  void TearDown() override { test::RemoveTree(parent_); }

  std::wstring parent_;
  ScopedTestPlatform platform_;
};

TEST(HexEncodeUpperTest, WritesTwoDigitsPerByteWhenTheyFit) {
  const unsigned char bytes[] = {0x3F, 0x0A, 0x9B, 0xC4};
  wchar_t out[10] = L"untouched";
  // Eight digits fill a capacity of 8 and leave no unit for the terminator, so nothing may be
  // written.
  EXPECT_FALSE(HexEncodeUpper(bytes, 4, out, 8));
  EXPECT_EQ(std::wstring(out), L"untouched");
  EXPECT_TRUE(HexEncodeUpper(bytes, 4, out, 9));
  EXPECT_EQ(std::wstring(out), L"3F0A9BC4");
  EXPECT_TRUE(HexEncodeUpper(bytes, 0, out, 1));
  EXPECT_EQ(std::wstring(out), L"");
  // Even an empty result needs one unit for its terminator.
  EXPECT_FALSE(HexEncodeUpper(bytes, 0, out, 0));
}

TEST(WorkDirSecurityTest, DescriptorTextGrantsAndProtectsAsIntended) {
  wchar_t sddl[kSddlCapacity];
  ASSERT_TRUE(BuildWorkDirSddl(L"S-1-5-21-1-2-3-1000", sddl, kSddlCapacity));
  EXPECT_EQ(std::wstring(sddl),
            L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)"
            L"(A;OIIOCI;GA;;;CO)(A;;FA;;;S-1-5-21-1-2-3-1000)");

  // The system reads it back as a protected, auto-inherited DACL with the
  // six entries.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      sddl, SDDL_REVISION_1, &descriptor, nullptr));
  // The inheritance flags come back in the system's own order, OICIIO for the OIIOCI that was
  // written; the meaning is the same.
  EXPECT_EQ(SddlText(descriptor),
            L"D:PAI(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)"
            L"(A;OICIIO;GA;;;CO)(A;;FA;;;S-1-5-21-1-2-3-1000)");
  LocalFree(descriptor);

  wchar_t small[100] = L"x";
  // The 92 units of the prefix fit in 100 but the 19 of the SID do not, so this reaches the
  // failure after a successful copy and checks that no partial text remains.
  EXPECT_FALSE(BuildWorkDirSddl(L"S-1-5-21-1-2-3-1000", small, 100));
  EXPECT_EQ(small[0], 0);
}

TEST_F(UnpackDirectoryTest, VolumeWithAclsGetsTheOwnersDescriptor) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The volume flags are the real ones here, so the scratch directory must be on a volume that
  // keeps ACLs.
  ASSERT_TRUE(MakeWorkDirSecurity(parent_.c_str(), &descriptor));
  ASSERT_NE(descriptor, nullptr);
  const std::wstring text = SddlText(descriptor);
  EXPECT_EQ(text.rfind(L"D:PAI(A;;FA;;;BA)", 0), 0u) << test::Narrow(text);
  EXPECT_NE(text.find(L"(A;;FA;;;" + OwnerSid() + L")"), std::wstring::npos)
      << test::Narrow(text);
  LocalFree(descriptor);
}

TEST_F(UnpackDirectoryTest, VolumeWithoutAclsGetsNoDescriptor) {
  platform_.platform().file_system_flags = [](const wchar_t*, DWORD* flags) {
    *flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;  // like FAT
    return true;
  };
  // A non-null start value shows that the function itself clears the pointer when no descriptor is
  // needed.
  PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
  EXPECT_TRUE(MakeWorkDirSecurity(parent_.c_str(), &descriptor));
  EXPECT_EQ(descriptor, nullptr);

  platform_.platform().file_system_flags = [](const wchar_t*, DWORD*) {
    return false;  // the volume cannot be queried
  };
  EXPECT_TRUE(MakeWorkDirSecurity(parent_.c_str(), &descriptor));
  EXPECT_EQ(descriptor, nullptr);

  // The volume query still fails here, so this also covers creating the directory with default
  // security.
  wchar_t path[kPathCapacity];
  ASSERT_EQ(MakeUnpackDirectory(parent_.c_str(), path).exit_code, 0u);
  EXPECT_TRUE(test::DirectoryExists(path));
}

TEST_F(UnpackDirectoryTest, NameIsFiveUpperHexDigitsOfFourRandomBytes) {
  wchar_t path[kPathCapacity];
  const StepResult result = MakeUnpackDirectory(parent_.c_str(), path);
  ASSERT_EQ(result.exit_code, 0u);
  // The bytes 3F 0A 9B C4 give eight digits, of which the last three, BC4, are dropped.
  EXPECT_EQ(std::wstring(path), parent_ + L"TX_3F0A9.tmp\\");
  EXPECT_TRUE(test::DirectoryExists(path));
  EXPECT_EQ(ScriptedRandom::calls, 1u);
}

TEST_F(UnpackDirectoryTest, SystemRandomNamesMatchThePattern) {
  // Swaps the scripted bytes for the system's random source. The fixture's platform is installed
  // again below, before the names are checked.
  SetStubPlatformForTesting(&SystemStubPlatform());
  wchar_t first[kPathCapacity];
  wchar_t second[kPathCapacity];
  ASSERT_EQ(MakeUnpackDirectory(parent_.c_str(), first).exit_code, 0u);
  ASSERT_EQ(MakeUnpackDirectory(parent_.c_str(), second).exit_code, 0u);
  SetStubPlatformForTesting(&platform_.platform());
  const std::wregex pattern(L"TX_[0-9A-F]{5}\\.tmp\\\\");
  for (const wchar_t* path : {first, second}) {
    const std::wstring text(path);
    ASSERT_EQ(text.rfind(parent_, 0), 0u);
    EXPECT_TRUE(std::regex_match(text.substr(parent_.size()), pattern))
        << test::Narrow(text);
  }
  // This cannot fail by chance: the first directory still exists, so a second draw of the same
  // name would be refused and retried.
  EXPECT_NE(std::wstring(first), std::wstring(second));
}

TEST_F(UnpackDirectoryTest, CollisionsAreRetriedUpToTenNames) {
  ASSERT_TRUE(test::MakeDirectories(parent_ + L"TX_3F0A9.tmp"));
  ASSERT_TRUE(test::MakeDirectories(parent_ + L"TX_11111.tmp"));
  // Two taken names, then a free one.
  ScriptedRandom::draws = {{0x3F, 0x0A, 0x9B, 0xC4},
                           {0x11, 0x11, 0x1F, 0xFF},
                           {0xAB, 0xCD, 0xE0, 0x00}};
  wchar_t path[kPathCapacity];
  ASSERT_EQ(MakeUnpackDirectory(parent_.c_str(), path).exit_code, 0u);
  // ABCDE000 is cut to ABCDE. The second draw, 11111FFF, collided although it differs from 11111
  // after the fifth digit, since those digits never reach the name.
  EXPECT_EQ(std::wstring(path), parent_ + L"TX_ABCDE.tmp\\");
  EXPECT_EQ(ScriptedRandom::calls, 3u);

  // Every name taken: ten tries, then 109 without an error number.
  ScriptedRandom::calls = 0;
  // TX_3F0A9.tmp still exists and the only entry repeats, so all the attempts collide.
  ScriptedRandom::draws = {{0x3F, 0x0A, 0x9B, 0xC4}};
  const StepResult result = MakeUnpackDirectory(parent_.c_str(), path);
  EXPECT_EQ(result.exit_code, kExitNoFreeDirectoryName);
  EXPECT_EQ(result.system_error, 0u);
  EXPECT_EQ(ScriptedRandom::calls, 10u);
}

TEST_F(UnpackDirectoryTest, ProgramDirectoryLengthLimit) {
  // 246 units leave room for "TX_", five digits, ".tmp", the backslash and
  // the terminator: the working directory's path is 259 units.
  const std::wstring longest = test::PadDirectory(parent_, 246);
  ASSERT_EQ(longest.size(), 246u);
  ASSERT_TRUE(test::MakeDirectories(longest));
  wchar_t path[kPathCapacity];
  // 246 units and "TX_" make 249, which leaves exactly the 11 units of the tail in a capacity of
  // 260. With 247 only 10 are left.
  ASSERT_EQ(MakeUnpackDirectory(longest.c_str(), path).exit_code, 0u);
  EXPECT_EQ(std::wstring(path).size(), 259u);
  EXPECT_TRUE(test::DirectoryExists(path));

  // One unit more: 108 before any name is drawn or directory made.
  const std::wstring too_long = test::PadDirectory(parent_, 247);
  ASSERT_TRUE(test::MakeDirectories(too_long));
  ScriptedRandom::calls = 0;
  const StepResult result = MakeUnpackDirectory(too_long.c_str(), path);
  EXPECT_EQ(result.exit_code, kExitPathTooLong);
  EXPECT_EQ(ScriptedRandom::calls, 0u);
  EXPECT_TRUE(test::ListDirectory(too_long).empty());

  // This path does not fit in the buffer at all, so the first copy fails, before the check of the
  // tail.
  const std::wstring overflowing(300, L'a');
  EXPECT_EQ(MakeUnpackDirectory(overflowing.c_str(), path).exit_code,
            kExitPathTooLong);
}

TEST_F(UnpackDirectoryTest, MissingProgramDirectoryEndsWith109) {
  wchar_t path[kPathCapacity];
  const StepResult result =
      MakeUnpackDirectory((parent_ + L"absent\\").c_str(), path);
  EXPECT_EQ(result.exit_code, kExitNoFreeDirectoryName);
  // A missing parent is not told apart from a taken name: each attempt fails and the loop uses up
  // its ten draws.
  EXPECT_EQ(ScriptedRandom::calls, 10u);
}

}  // namespace
}  // namespace brevand
