/*
 * Checks how the stub builds and runs its commands: which arguments it passes on, where it finds
 * the previous setup program, and what it reports about a program it starts. The argument tests
 * work on text alone, in a buffer of the stub's real capacity. The registry tests write
 * "UninstallString" under test roots and read it back through FindPreviousSetup. The launch tests
 * start a fake program that writes its command line to a record file named by an environment
 * variable, which tells a program that ran from one that was never started.
 */
#include "brevand/setup_launcher.h"

#include <string>

#include "brevand/test/fake_setup_record.h"
#include "brevand/test/product_registry.h"
#include "brevand/test/scoped_environment_variable.h"
#include "brevand/test/test_files.h"
#include "brevand/text_functions.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

// `before` plays the fixed part of a command that is already in the buffer when the arguments are
// appended. The terminator is written first so that the buffer is a valid empty string from the
// start.
std::wstring Forwarded(const wchar_t* command_line,
                       const std::wstring& before = L"") {
  wchar_t buffer[kCommandLineCapacity];
  buffer[0] = 0;
  BoundedCopy(buffer, kCommandLineCapacity, before.c_str());
  AppendForwardedArguments(command_line, buffer);
  return buffer;
}

TEST(AppendForwardedArgumentsTest, ForwardsEverythingAfterTheProgramPath) {
  // Separators are kept as typed: two spaces stay two and a tab stays a tab. Text touching the
  // closing quotation mark gets one space in front, or it would join the argument before it.
  // Without a closing mark the whole line counts as the program path, so nothing is forwarded.
  struct Case {
    const wchar_t* command_line;
    const wchar_t* forwarded;
  } cases[] = {
      {L"\"C:\\x y\\stub.exe\"", L""},
      {L"\"C:\\x y\\stub.exe\" --system-level extra", L" --system-level extra"},
      {L"\"C:\\x y\\stub.exe\"\t--a", L"\t--a"},
      {L"\"C:\\x y\\stub.exe\"  two  spaces ", L"  two  spaces "},
      // A closing quotation mark directly followed by text.
      {L"\"C:\\x y\\stub.exe\"--a \"b c\"", L" --a \"b c\""},
      {L"C:\\x\\stub.exe --a", L" --a"},
      {L"C:\\x\\stub.exe", L""},
      {L"\"C:\\x y\\stub.exe --a", L""},  // no closing quotation mark
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Forwarded(c.command_line), c.forwarded)
        << test::Narrow(c.command_line);
  }
}

TEST(AppendForwardedArgumentsTest, LeavesOutWhatDoesNotFitWhole) {
  const std::wstring full(1000, L'f');
  // 1000 units and 39 more fill the buffer; one more does not fit.
  EXPECT_EQ(Forwarded((L"stub.exe " + std::wstring(38, L'a')).c_str(), full),
            full + L" " + std::wstring(38, L'a'));
  EXPECT_EQ(Forwarded((L"stub.exe " + std::wstring(39, L'a')).c_str(), full),
            full);
  // These 1039 units leave room for the terminator alone, so the space that would be inserted
  // before "--a" must be left out together with it.
  const std::wstring almost(1039, L'f');
  EXPECT_EQ(Forwarded(L"\"stub.exe\"--a", almost), almost);
}

class FindPreviousSetupTest : public testing::Test {
 protected:
  // The text is handed out on failure too, and the early terminator keeps it readable then. A null
  // `version` accepts a value whatever version it names.
  StepResult Find(bool system_level, const wchar_t* version,
                  std::wstring* path = nullptr) {
    wchar_t buffer[kPathCapacity];
    buffer[0] = 0;
    const StepResult result =
        FindPreviousSetup(system_level, version, buffer, kPathCapacity);
    if (path) *path = buffer;
    return result;
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on.
  void SetUninstall(RegistryRoot root, const std::wstring& value) {
    ASSERT_TRUE(test::WriteString(roots_.ProductKey(root), L"UninstallString",
                                  value));
  }

  test::TestRegistryRoots roots_;
};

// One pair of marks goes, and only if the value both starts and ends with one. The value followed
// by --uninstall ends in a letter and stays whole, and a lone mark cannot be both ends. Two marks
// alone give an empty path, which still counts as success.
TEST_F(FindPreviousSetupTest, RemovesOnlyEnclosingQuotationMarks) {
  struct Case {
    const wchar_t* value;
    const wchar_t* path;
  } cases[] = {
      {L"C:\\App\\1.2.3\\setup.exe", L"C:\\App\\1.2.3\\setup.exe"},
      {L"\"C:\\App\\1.2.3\\setup.exe\"", L"C:\\App\\1.2.3\\setup.exe"},
      {L"\"C:\\App\\setup.exe\" --uninstall", L"\"C:\\App\\setup.exe\" --uninstall"},
      {L"\"\"quoted twice\"\"", L"\"quoted twice\""},
      {L"\"", L"\""},
      {L"\"\"", L""},
  };
  for (const Case& c : cases) {
    SetUninstall(RegistryRoot::kCurrentUser, c.value);
    std::wstring path;
    EXPECT_EQ(Find(false, nullptr, &path).exit_code, 0u) << test::Narrow(c.value);
    EXPECT_EQ(path, c.path) << test::Narrow(c.value);
  }
}

// The version is looked for anywhere in the value and without regard to case, so "beta-1.2"
// matches "Beta-1.2.3" and an empty version matches everything.
TEST_F(FindPreviousSetupTest, ValueMustContainThePreviousVersion) {
  SetUninstall(RegistryRoot::kCurrentUser, L"\"C:\\App\\Beta-1.2.3\\setup.exe\"");
  EXPECT_EQ(Find(false, L"1.2.3").exit_code, 0u);
  EXPECT_EQ(Find(false, L"beta-1.2").exit_code, 0u);
  EXPECT_EQ(Find(false, L"").exit_code, 0u);
  const StepResult mismatch = Find(false, L"1.2.4");
  EXPECT_EQ(mismatch.exit_code, kExitPreviousVersionMismatch);
  EXPECT_EQ(mismatch.system_error, 0u);
}

// Both roots hold a value, so reading the wrong one shows up as the wrong path and not just as an
// error.
TEST_F(FindPreviousSetupTest, SystemLevelChoosesTheMachineRoot) {
  SetUninstall(RegistryRoot::kCurrentUser, L"C:\\User\\setup.exe");
  SetUninstall(RegistryRoot::kLocalMachine, L"C:\\Machine\\setup.exe");
  std::wstring path;
  ASSERT_EQ(Find(false, nullptr, &path).exit_code, 0u);
  EXPECT_EQ(path, L"C:\\User\\setup.exe");
  ASSERT_EQ(Find(true, nullptr, &path).exit_code, 0u);
  EXPECT_EQ(path, L"C:\\Machine\\setup.exe");
}

TEST_F(FindPreviousSetupTest, UnreadableValuesEndWith110AndTheError) {
  // No product key at all.
  StepResult result = Find(true, nullptr);
  EXPECT_EQ(result.exit_code, kExitProductKeyUnreadable);
  EXPECT_EQ(result.system_error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Asking for the key takes the test from a missing key to a key without the value. Both report
  // the same error number.
  const HKEY key = roots_.ProductKey(RegistryRoot::kCurrentUser);
  result = Find(false, nullptr);  // the key without the value
  EXPECT_EQ(result.exit_code, kExitProductKeyUnreadable);
  EXPECT_EQ(result.system_error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(test::WriteDword(key, L"UninstallString", 1));
  result = Find(false, nullptr);
  EXPECT_EQ(result.exit_code, kExitProductKeyUnreadable);
  EXPECT_EQ(result.system_error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  // A path holds at most 259 units, so 260 is the shortest text that does not fit.
  SetUninstall(RegistryRoot::kCurrentUser, std::wstring(260, L'p'));
  result = Find(false, nullptr);
  EXPECT_EQ(result.exit_code, kExitProductKeyUnreadable);
  EXPECT_EQ(result.system_error, static_cast<DWORD>(ERROR_MORE_DATA));
}

class LaunchTest : public testing::Test {
 protected:
  // A record left by an earlier run would make a program that never started look as if it had run.
  void SetUp() override { DeleteFileW(record_.c_str()); }
  void TearDown() override { DeleteFileW(record_.c_str()); }

  // Must stay declared before `record_variable_`, whose initializer reads it.
  const std::wstring record_ = test::ScratchDirectory() + L"launch_record.txt";
  test::ScopedEnvironmentVariable record_variable_{test::kSetupRecordVariable,
                                                   record_.c_str()};
};

TEST_F(LaunchTest, StartFailuresAreTold) {
  struct Case {
    const char* what;
    std::wstring program;
    // For a missing program `system_error` holds INVALID_FILE_ATTRIBUTES, not a Windows error
    // number.
    StepResult result;
  } cases[] = {
      {"file not found", test::ScratchDirectory() + L"absent.exe",
       {kExitSetupFileNotFound, INVALID_FILE_ATTRIBUTES}},
      {"path not found", test::ScratchDirectory() + L"absent\\setup.exe",
       {kExitSetupPathNotFound, INVALID_FILE_ATTRIBUTES}},
      {"not a program", test::ScratchDirectory() + L"text.exe",
       {kExitSetupStartFailed, ERROR_BAD_EXE_FORMAT}},
  };
  ASSERT_TRUE(test::WriteBytes(test::ScratchDirectory() + L"text.exe",
                               std::string(4096, 't')));
  for (const Case& c : cases) {
    std::wstring command = L"\"" + c.program + L"\"";
    const StepResult result =
        LaunchAndWait(c.program.c_str(), command.data(), kExitSetupFileNotFound,
                      kExitSetupPathNotFound, kExitSetupStartFailed);
    EXPECT_EQ(result.exit_code, c.result.exit_code) << c.what;
    EXPECT_EQ(result.system_error, c.result.system_error) << c.what;
  }
}

TEST_F(LaunchTest, ReturnsTheWholeExitCode) {
  // The top bit is set, so a code that was narrowed or taken for a failure would not come back
  // equal.
  test::ScopedEnvironmentVariable code(test::kSetupExitCodeVariable,
                                       L"0xC0DE1234");
  const std::wstring program = test::TestDirectory() + L"fake_setup_fixture.exe";
  std::wstring command = L"\"" + program + L"\" --launched";
  const StepResult result =
      LaunchAndWait(program.c_str(), command.data(), 1, 2, 3);
  EXPECT_EQ(result.exit_code, 0xC0DE1234u);
  EXPECT_EQ(result.system_error, 0u);
  EXPECT_EQ(test::ReadFakeSetupRecord(record_).command_line, command);
}

TEST_F(LaunchTest, FixedPartThatDoesNotFitStartsNothing) {
  const std::wstring program = test::TestDirectory() + L"fake_setup_fixture.exe";
  // The quotation marks and the two switches take 45 units, so 1000 more exceed the limit of 1039
  // however short the paths are.
  const std::wstring version(1000, L'9');
  StubSettings settings;
  settings.command_line = L"stub.exe";
  settings.previous_version = version.c_str();
  const std::wstring archive = test::ScratchDirectory() + L"TARVIX.7Z";
  const StepResult result =
      RunSetupProgram(settings, archive.c_str(), program.c_str(), true);
  EXPECT_EQ(result.exit_code, kExitCommandLineTooLong);
  EXPECT_FALSE(test::ReadFakeSetupRecord(record_).present);

  // The same with a version that fits starts it.
  settings.previous_version = L"1.0";
  EXPECT_EQ(RunSetupProgram(settings, archive.c_str(), program.c_str(), true)
                .exit_code,
            0u);
  EXPECT_EQ(test::ReadFakeSetupRecord(record_).command_line,
            L"\"" + program + L"\" --install-archive=\"" + archive +
                L"\" --previous-version=\"1.0\"");
}

}  // namespace
}  // namespace brevand
