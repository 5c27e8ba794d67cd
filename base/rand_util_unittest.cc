/*
 * Tests the conversion to double with fixed inputs, the generators by loose statistics, and the
 * choice of source in child processes. Children are needed because the choice and the loaded
 * library are process-wide state, and because a missing generator ends the process. They report
 * through their exit code and printed text.
 */
#include "base/rand_util.h"

#include <windows.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandUtilTest, DoubleTakesTheLow53BitsScaledBelowOne) {
  const struct {
    uint64_t bits;
    double value;
  } cases[] = {
      {0, 0.0},
      {1, std::ldexp(1.0, -53)},
      {uint64_t{1} << 52, 0.5},
      {uint64_t{1} << 53, 0.0},  // above the 53 bits: ignored
      {~uint64_t{0}, 1.0 - std::ldexp(1.0, -53)},
  };
  // The row with bit 53 alone gives 0.0 because the mask drops it, while all ones gives the
  // largest possible result.
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RandomBitsToDouble(c.bits), c.value) << c.bits;
  }
  EXPECT_LT(internal::RandomBitsToDouble(~uint64_t{0}), 1.0);
}

TEST(RandUtilTest, DrawnDoublesStayInTheUnitIntervalAroundOneHalf) {
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    const double value = RandomDouble();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
    sum += value;
  }
  // The mean of 10000 uniform draws has a standard deviation of about 0.003, so a tolerance of
  // 0.05 does not fail by chance in practice.
  EXPECT_NEAR(sum / 10000, 0.5, 0.05);
}

TEST(RandUtilTest, FillRandomBytesWritesExactlyTheBuffer) {
  // One byte more than is filled, as a guard whose 0xA5 must survive.
  unsigned char buffer[4096 + 1];
  std::memset(buffer, 0xA5, sizeof(buffer));
  FillRandomBytes(buffer, 4096);
  EXPECT_EQ(buffer[4096], 0xA5);  // Nothing past the end.
  std::set<unsigned char> values(buffer, buffer + 4096);
  // 4096 random bytes almost surely contain all 256 values, so 200 leaves ample room.
  EXPECT_GT(values.size(), 200u);

  unsigned char untouched = 0x5A;
  // A length of zero must succeed and write nothing.
  FillRandomBytes(&untouched, 0);
  EXPECT_EQ(untouched, 0x5A);

  std::set<uint64_t> numbers;
  for (int i = 0; i < 32; ++i) numbers.insert(RandomUint64());
  EXPECT_EQ(numbers.size(), 32u);
}

// Lets the expected text use plain "\n" although the child's output may carry "\r\n" line ends.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

TEST(RandUtilTest, SystemGeneratorUntilTheFeatureChoosesBoringSsl) {
  test::ChildResult result = test::RunFixture(L"random_source_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(WithoutCarriageReturns(result.output),
            "filled: yes\nbcryptprimitives loaded: yes\n");

  // "loaded: no" shows that choosing BoringSSL avoids even loading the system's library.
  result = test::RunFixture(L"random_source_fixture", L"boringssl");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(WithoutCarriageReturns(result.output),
            "filled: yes\nbcryptprimitives loaded: no\n");
}

// The fixture copied into a directory of its own, away from the test-only
// bcryptprimitives.dll beside the tests.
class LoneFixture {
 public:
  LoneFixture() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The process id keeps test processes that run at the same time out of each other's directory.
    // The temp path already ends in a backslash.
    directory_ = std::wstring(temp) + L"vyro-random-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(directory_.c_str(), nullptr);
    const std::wstring source = test::TestExecutableDirectory() + L"random_source_fixture.exe";
    path_ = directory_ + L"\\random_source_fixture.exe";
    // FALSE lets the copy replace a file left by an earlier run. This result alone tells whether
    // the setup worked, as a directory that already exists is no obstacle.
    copied_ = ::CopyFileW(source.c_str(), path_.c_str(), FALSE) != 0;
  }
  ~LoneFixture() {
    ::DeleteFileW(path_.c_str());
    ::RemoveDirectoryW(directory_.c_str());
  }

  bool copied() const { return copied_; }

  // Exit code and output of the copy, started in its own directory, so
  // that the current directory offers no bcryptprimitives.dll either.
  test::ChildResult Run(const std::wstring& arguments) {
    return test::RunProgram(path_, arguments, directory_);
  }

 private:
  std::wstring directory_;
  std::wstring path_;
  bool copied_ = false;
};

TEST(RandUtilTest, MissingSystemGeneratorStopsTheProcessWithoutFallingBack) {
  wchar_t system_directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_directory, MAX_PATH);
  const std::wstring system_copy =
      std::wstring(system_directory, length) + L"\\bcryptprimitives.dll";
  // The loader also searches the system directory, so where the library exists there its absence
  // cannot be produced and the test is skipped.
  if (::GetFileAttributesW(system_copy.c_str()) != INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system has its own bcryptprimitives.dll";
  }
  LoneFixture fixture;
  ASSERT_TRUE(fixture.copied());

  test::ChildResult result = fixture.Run(L"");
  ASSERT_TRUE(result.started);
  // A failed CHECK ends the child with an illegal instruction, whose exception code becomes the
  // exit code.
  EXPECT_EQ(result.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << result.output;
  EXPECT_NE(result.output.find("Check failed: library. bcryptprimitives.dll"), std::string::npos)
      << result.output;
  // The child must stop before it reports any filled buffer; such a line would mean another source
  // had stepped in.
  EXPECT_EQ(result.output.find("filled"), std::string::npos) << result.output;

  // BoringSSL's generator needs no such library.
  result = fixture.Run(L"boringssl");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("filled: yes"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace base
