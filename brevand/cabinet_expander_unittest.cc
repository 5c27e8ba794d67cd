/*
 * Tests ExpandCabinetToFile with files on disk. Each table entry supplies the bytes of a cabinet;
 * the parameterized test writes them to a directory named after the case, expands them, and checks
 * the returned boolean and the destination against the entry. Two plain tests cover paths without
 * a usable directory and a cabinet that does not exist. The fixture removes the directory before
 * and after a case, so a leftover destination cannot affect the result.
 */
#include "brevand/cabinet_expander.h"

#include <functional>
#include <string>

#include "brevand/test/payloads.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

using test::FileExists;

// `contents` is called only when `expanded` is true, so failing cases may leave it null; calling
// an empty std::function would throw.
struct CabinetCase {
  const char* name;
  std::function<std::string()> cabinet;
  bool expanded;
  // What the destination holds after a successful expansion.
  std::function<std::string()> contents;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const CabinetCase& c, std::ostream* os) { *os << c.name; }

class CabinetExpanderTest : public testing::TestWithParam<CabinetCase> {
 protected:
  void SetUp() override {
    // The name is widened character by character, which holds only for ASCII: "mszip" gives the
    // directory cabinet_mszip.
    const std::string name = GetParam().name;
    directory_ = test::ScratchDirectory() + L"cabinet_" +
                 std::wstring(name.begin(), name.end()) + L"\\";
    test::RemoveTree(directory_);
    ASSERT_TRUE(test::MakeDirectories(directory_));
  }
  void TearDown() override { test::RemoveTree(directory_); }

  std::wstring directory_;
};

TEST_P(CabinetExpanderTest, ExpandsIntoTheDestination) {
  const CabinetCase& c = GetParam();
  const std::wstring cabinet = directory_ + L"SETUP.EX_";
  const std::wstring destination = directory_ + L"setup.exe";
  ASSERT_TRUE(test::WriteBytes(cabinet, c.cabinet()));

  EXPECT_EQ(ExpandCabinetToFile(cabinet.c_str(), destination.c_str()),
            c.expanded);
  if (!c.expanded) {
    EXPECT_FALSE(FileExists(destination))
        << "a failed expansion must not leave a partial setup program";
    return;
  }
  std::string written;
  ASSERT_TRUE(test::ReadBytes(destination, &written));
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two binary strings.
  EXPECT_TRUE(written == c.contents()) << "destination differs from the file";
}

std::string Garbage() { return std::string(3000, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Cabinets, CabinetExpanderTest,
    testing::Values(
        CabinetCase{"mszip", [] { return test::Cabinet(L"setup_mszip.cab"); },
                    true, &test::FakeSetupProgram},
        CabinetCase{"stored", [] { return test::Cabinet(L"setup_stored.cab"); },
                    true, &test::FakeSetupProgram},
        // Both files go to the destination; the second one stays.
        CabinetCase{"two_files",
                    [] { return test::Cabinet(L"two_files_mszip.cab"); }, true,
                    &test::FakeSetupProgram},
        CabinetCase{"two_files_stored",
                    [] { return test::Cabinet(L"two_files_stored.cab"); }, true,
                    &test::FakeSetupProgram},
        // The first file completes; the later one does not.
        CabinetCase{"later_file_truncated",
                    &test::CabinetWithTruncatedLaterFile, false, nullptr},
        CabinetCase{"later_file_damaged", &test::CabinetWithDamagedLaterFile,
                    false, nullptr},
        CabinetCase{"not_a_cabinet", &Garbage, false, nullptr}),
    [](const testing::TestParamInfo<CabinetCase>& info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores.
      return std::string(info.param.name);
    });

// The first path has no backslash and the second only a leading one. Both are refused before the
// library is asked to copy, so the relative setup.exe is not created.
TEST(CabinetExpanderPathTest, RefusesPathsWithoutADirectory) {
  EXPECT_FALSE(ExpandCabinetToFile(L"setup.cab", L"setup.exe"));
  EXPECT_FALSE(ExpandCabinetToFile(L"\\setup.cab", L"setup.exe"));
}

TEST(CabinetExpanderPathTest, MissingCabinetFails) {
  const std::wstring directory = test::ScratchDirectory();
  EXPECT_FALSE(ExpandCabinetToFile((directory + L"missing.cab").c_str(),
                                   (directory + L"missing.exe").c_str()));
  EXPECT_FALSE(FileExists(directory + L"missing.exe"));
}

}  // namespace
}  // namespace brevand
