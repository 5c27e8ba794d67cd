/*
 * Tests the random sources in three ways: fixed answers for the generator, range and spread checks
 * that could fail by chance only with negligible probability, and child processes for the case
 * that ends the process. The child test relies on the program's own directory being searched for
 * libraries: the fixture beside the tests finds the library there, while a copy alone in another
 * directory does not.
 */
#include "base/allocator/allocator_base/fast_random.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/allocator/random_page_base.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Known answers of xorshift128+ (worked out independently of this code)
// for fixed states.
TEST(FastRandomTest, FollowsXorShift128Plus) {
  struct Case {
    uint64_t s0, s1;
    uint32_t values[6];
  };
  // From state 1, 2 the new s1_ is 0x800043; adding the old 2 gives 0x800045, whose upper 32 bits
  // are the expected 0x0.
  const Case cases[] = {
      {1, 2, {0x0, 0x0, 0x4000, 0xc000, 0x10008, 0x14820}},
      {0x0123456789ABCDEFull,
       0xFEDCBA9876543210ull,
       {0x4b182ded, 0x4b182e0a, 0x1738ed21, 0xd54368ca, 0x4f26ffe8, 0x928165d1}},
      {0xFFFFFFFFFFFFFFFFull,
       0x8000000000000001ull,
       {0x20, 0x80004020, 0x900077e0, 0x20003fe0, 0x800007f8, 0x6fefc7c0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s0);
    FastRandom random(c.s0, c.s1);
    for (uint32_t value : c.values) EXPECT_EQ(random.NextUint32(), value);
  }
}

TEST(FastRandomTest, SeededGeneratorsDiffer) {
  FastRandom a;
  FastRandom b;
  a.Seed();
  b.Seed();
  bool differ = false;
  // Four draws of 32 bits make a chance match of two separately seeded generators about 1 in
  // 2^128.
  for (int i = 0; i < 4; ++i) differ |= a.NextUint32() != b.NextUint32();
  EXPECT_TRUE(differ);
}

TEST(AllocRandRangeTest, StaysInItsRange) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(AllocRandRange(1), 0u);
  // A range of 2^63 + 1 rejects almost half of the draws, so it exercises the retry loop; ~0 is
  // the largest range there is.
  for (uint64_t range : {2ull, 3ull, 1000ull, (1ull << 63) + 1, ~0ull}) {
    SCOPED_TRACE(range);
    for (int i = 0; i < 200; ++i) ASSERT_LT(AllocRandRange(range), range);
  }
  // Both values of a two-value range come up.
  int ones = 0;
  for (int i = 0; i < 200; ++i) ones += static_cast<int>(AllocRandRange(2));
  // Two hundred equal draws would have a chance of 1 in 2^199.
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 200);
}

TEST(RandomPageBaseTest, IsAMultipleOf64KibInItsRange) {
  uintptr_t lowest = ~uintptr_t{0};
  uintptr_t highest = 0;
  for (int i = 0; i < 4000; ++i) {
    const uintptr_t base = RandomPageBase();
    // The bounds lie 0x7FFFFFFF0000 apart, which leaves 2^31 possible bases at steps of 64 KiB.
    ASSERT_GE(base, uintptr_t{0x80000000});
    ASSERT_LE(base, uintptr_t{0x80007FFF0000});
    ASSERT_EQ(base & 0xFFFF, 0u);
    if (base < lowest) lowest = base;
    if (base > highest) highest = base;
  }
  // The draws spread over the range: the upper half's bits are in use.
  EXPECT_GT(highest - lowest, uintptr_t{1} << 44);
  // An unseeded generator yields only zeros, so a nonzero bit shows that the shared one was
  // seeded.
  EXPECT_GT(SharedRandomUint32() | SharedRandomUint32() | SharedRandomUint32(), 0u);
}

// Lets the expected text use a plain '\n' whether or not the child wrote carriage returns.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

// The fixture copied into a directory of its own, away from the test-only
// bcryptprimitives.dll beside the tests.
class LoneFixture {
 public:
  // The copy's outcome is kept for the test to assert, since a fatal gtest assertion cannot be
  // used in a constructor. FALSE lets the copy overwrite a file of the same name.
  LoneFixture() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    directory_ = std::wstring(temp) + L"vyro-allocator-random-" +
                 std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(directory_.c_str(), nullptr);
    const std::wstring source = test::TestExecutableDirectory() + L"allocator_fixture.exe";
    path_ = directory_ + L"\\allocator_fixture.exe";
    copied_ = ::CopyFileW(source.c_str(), path_.c_str(), FALSE) != 0;
  }
  // The file goes first because RemoveDirectoryW removes only an empty directory.
  ~LoneFixture() {
    ::DeleteFileW(path_.c_str());
    ::RemoveDirectoryW(directory_.c_str());
  }
  LoneFixture(const LoneFixture&) = delete;
  LoneFixture& operator=(const LoneFixture&) = delete;

  bool copied() const { return copied_; }
  test::ChildResult Run(const std::wstring& arguments) {
    return test::RunProgram(path_, arguments, directory_);
  }

 private:
  std::wstring directory_;
  std::wstring path_;
  bool copied_ = false;
};

TEST(AllocRandBytesTest, WorksWithProcessPrngAndStopsWithoutIt) {
  test::ChildResult result = test::RunFixture(L"allocator_fixture", L"rand-bytes");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(WithoutCarriageReturns(result.output), "random bytes: filled\n");

  wchar_t system_directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_directory, MAX_PATH);
  const std::wstring system_copy =
      std::wstring(system_directory, length) + L"\\bcryptprimitives.dll";
  // The system directory is searched as well, so with a copy there the lone fixture would find the
  // library and not trap. The part above has already been checked by then.
  if (::GetFileAttributesW(system_copy.c_str()) != INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system has its own bcryptprimitives.dll";
  }
  LoneFixture lone;
  ASSERT_TRUE(lone.copied());
  result = lone.Run(L"rand-bytes");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << result.output;
  // Empty output shows that the child stopped before printing its result.
  EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace base::allocator
