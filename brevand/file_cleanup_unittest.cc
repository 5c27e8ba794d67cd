/*
 * Tests the deletion loop on files, directories and a directory link in a scratch directory. The
 * fixture installs a copy of the stub platform whose sleep only counts, so the number of pauses
 * tells how many tries were made and the hundred-try cases finish quickly. The counters and the
 * held handle are static, shared between the fake sleep and the test bodies, and SetUp resets them
 * for each test. One last test stands outside the fixture and measures the real pauses.
 */
#include "brevand/file_cleanup.h"

#include <windows.h>

#include <string>

#include "brevand/stub_platform.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

using test::DirectoryExists;
using test::FileExists;

// Counts the pauses between attempts instead of sleeping, and can let go of
// a held file at a chosen pause.
struct CountingSleep {
  // Static, with static state, because its address is installed as the platform's sleep and no
  // object comes with the call.
  static void Sleep(DWORD milliseconds) {
    ++pauses;
    EXPECT_EQ(milliseconds, 100u);
    // `pauses` is already at least 1 here, so a `release_at` of 0 means the file is not let go.
    if (pauses == release_at && held != INVALID_HANDLE_VALUE) {
      CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    }
  }
  static inline int pauses = 0;
  static inline int release_at = 0;
  static inline HANDLE held = INVALID_HANDLE_VALUE;
};

class FileCleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = test::ScratchDirectory() + L"cleanup\\";
    test::RemoveTree(directory_);
    ASSERT_TRUE(test::MakeDirectories(directory_));
    CountingSleep::pauses = 0;
    CountingSleep::release_at = 0;
    CountingSleep::held = INVALID_HANDLE_VALUE;
    // Starts from the current platform so that only sleep differs. The copy is a member because
    // the installed pointer must stay valid until TearDown restores the previous one.
    platform_ = CurrentStubPlatform();
    platform_.sleep = &CountingSleep::Sleep;
    previous_ = SetStubPlatformForTesting(&platform_);
  }
  void TearDown() override {
    SetStubPlatformForTesting(previous_);
    // A test that gave up still holds its file. The handle must be closed before RemoveTree, since
    // it does not share delete.
    if (CountingSleep::held != INVALID_HANDLE_VALUE) {
      CloseHandle(CountingSleep::held);
      CountingSleep::held = INVALID_HANDLE_VALUE;
    }
    test::RemoveTree(directory_);
  }

  std::wstring File(const wchar_t* name, DWORD attributes = 0) {
    const std::wstring path = directory_ + name;
    EXPECT_TRUE(test::WriteBytes(path, "contents"));
    // Set after writing, because a read-only file could not be opened for the write.
    if (attributes) SetFileAttributesW(path.c_str(), attributes);
    return path;
  }

  // Opens `path` the way another program would that does not share delete.
  static HANDLE HoldWithoutDeleteSharing(const std::wstring& path) {
    // Leaving out FILE_SHARE_DELETE makes an open for DELETE fail with ERROR_SHARING_VIOLATION
    // while this handle lives.
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }

  std::wstring directory_;
  StubPlatform platform_;
  const StubPlatform* previous_ = nullptr;
};

TEST_F(FileCleanupTest, RemovesWithoutPausingWhenNothingIsInTheWay) {
  // The two missing paths reach different errors: an absent file gives ERROR_FILE_NOT_FOUND, an
  // absent parent ERROR_PATH_NOT_FOUND. Both count as removed.
  struct Case {
    const char* what;
    std::wstring path;
  } cases[] = {
      {"missing file", directory_ + L"absent.bin"},
      {"missing parent", directory_ + L"absent\\file.bin"},
      {"plain file", File(L"plain.bin")},
      {"read-only file", File(L"readonly.bin", FILE_ATTRIBUTE_READONLY)},
      {"read-only hidden file",
       File(L"hidden.bin", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)},
  };
  ASSERT_TRUE(CreateDirectoryW((directory_ + L"empty").c_str(), nullptr));
  for (const Case& c : cases) {
    // Reset for each case, so that a pause is charged to the path that caused it.
    CountingSleep::pauses = 0;
    EXPECT_TRUE(RemovePathWithRetries(c.path.c_str())) << c.what;
    EXPECT_EQ(GetFileAttributesW(c.path.c_str()), INVALID_FILE_ATTRIBUTES)
        << c.what;
    EXPECT_EQ(CountingSleep::pauses, 0) << c.what;
  }
  EXPECT_TRUE(RemovePathWithRetries((directory_ + L"empty").c_str()));
  EXPECT_FALSE(DirectoryExists(directory_ + L"empty"));
  EXPECT_EQ(CountingSleep::pauses, 0);
}

TEST_F(FileCleanupTest, GivesUpOnAHeldFileAfterTheHundredthTry) {
  const std::wstring path = File(L"held.bin");
  CountingSleep::held = HoldWithoutDeleteSharing(path);
  ASSERT_NE(CountingSleep::held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(RemovePathWithRetries(path.c_str()));
  // The hundredth failure returns without sleeping, which leaves one pause fewer than tries.
  EXPECT_EQ(CountingSleep::pauses, 99);
  EXPECT_TRUE(FileExists(path));
}

TEST_F(FileCleanupTest, RemovesAHeldFileOnceItIsLetGo) {
  const std::wstring path = File(L"held.bin");
  CountingSleep::held = HoldWithoutDeleteSharing(path);
  ASSERT_NE(CountingSleep::held, INVALID_HANDLE_VALUE);
  // Tries 1 to 3 meet the sharing violation, and the third pause closes the handle. Try 4 marks
  // the file, and the open after it finds nothing, so three pauses are counted.
  CountingSleep::release_at = 3;
  EXPECT_TRUE(RemovePathWithRetries(path.c_str()));
  EXPECT_EQ(CountingSleep::pauses, 3);
  EXPECT_FALSE(FileExists(path));
}

TEST_F(FileCleanupTest, LeavesADirectoryThatStaysNonEmpty) {
  const std::wstring inner = directory_ + L"work";
  ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
  ASSERT_TRUE(test::WriteBytes(inner + L"\\leftover.bin", "x"));
  // The directory opens, but marking it fails with ERROR_DIR_NOT_EMPTY on every try, so the full
  // number of pauses is used.
  EXPECT_FALSE(RemovePathWithRetries(inner.c_str()));
  EXPECT_EQ(CountingSleep::pauses, 99);
  EXPECT_TRUE(FileExists(inner + L"\\leftover.bin"));
}

TEST_F(FileCleanupTest, RemovesADirectoryLinkAndNotItsTarget) {
  const std::wstring target = directory_ + L"target";
  const std::wstring link = directory_ + L"link";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(test::WriteBytes(target + L"\\kept.bin", "x"));
  // Creating a link can need a privilege that the test account lacks, so a failure here skips the
  // test.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "directory links cannot be made here: " << GetLastError();
  }
  // The target is not empty. Had the link been followed, marking would have failed with
  // ERROR_DIR_NOT_EMPTY and caused pauses; the zero below rules that out.
  EXPECT_TRUE(RemovePathWithRetries(link.c_str()));
  EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(FileExists(target + L"\\kept.bin"));
  EXPECT_EQ(CountingSleep::pauses, 0);
}

TEST_F(FileCleanupTest, RemoveUnpackedFilesTakesFilesThenTheDirectory) {
  const std::wstring work = directory_ + L"TX_00000.tmp\\";
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(test::WriteBytes(work + L"TARVIX.7Z", "a"));
  ASSERT_TRUE(test::WriteBytes(work + L"setup.exe", "s"));
  RemoveUnpackedFiles((work + L"TARVIX.7Z").c_str(), (work + L"setup.exe").c_str(),
                      work.c_str());
  EXPECT_FALSE(DirectoryExists(work));
  // No pause also proves the order: a directory tried before its files would not have been empty
  // and would have waited.
  EXPECT_EQ(CountingSleep::pauses, 0);

  // Empty paths are skipped; a file nobody named keeps the directory.
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(test::WriteBytes(work + L"SETUP.PATCH", "p"));
  RemoveUnpackedFiles(L"", L"", work.c_str());
  EXPECT_TRUE(FileExists(work + L"SETUP.PATCH"));
  // The count was still 0 after the first half, so all 99 pauses come from the directory.
  EXPECT_EQ(CountingSleep::pauses, 99);
}

// The one case with real pauses: a file held for the whole time is tried
// for about ten seconds.
TEST(FileCleanupRealPauseTest, HeldFileIsRetriedForAboutTenSeconds) {
  // Uses no fixture, so the platform's own sleep stays in place. The file is also outside the
  // fixture's directory, and the last removal below is what cleans it up.
  const std::wstring path = test::ScratchDirectory() + L"held_real.bin";
  ASSERT_TRUE(test::WriteBytes(path, "x"));
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(RemovePathWithRetries(path.c_str()));
  const ULONGLONG elapsed = GetTickCount64() - start;
  // 99 pauses of 100 ms; a coarse clock may round each down a little.
  EXPECT_GE(elapsed, 9500u);
  CloseHandle(held);
  // The same path goes once the handle is closed, which shows that the handle alone caused the
  // failure above.
  EXPECT_TRUE(RemovePathWithRetries(path.c_str()));
  EXPECT_FALSE(FileExists(path));
}

}  // namespace
}  // namespace brevand
