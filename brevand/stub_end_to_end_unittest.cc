// End-to-end runs of the installer stub: copies of the deliverable image with
// payloads of each scenario's choosing, started as a process of their own
// with a command line, registry values and environment variables, while
// fake setup programs record how they were started.

#include <windows.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "brevand/step_result.h"
#include "brevand/stub_platform.h"
#include "brevand/test/fake_setup_record.h"
#include "brevand/test/payloads.h"
#include "brevand/test/product_registry.h"
#include "brevand/test/scoped_environment_variable.h"
#include "brevand/test/stub_image_builder.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

using test::Narrow;

// What a resource holds is chosen apart from its type and name, so a scenario can put bytes under
// a name that promises something else, such as kNotAProgram under SETUP.EXE.
enum class Content {
  kArchive,
  kSetupProgram,
  kCabinetMszip,
  kCabinetStored,
  kCabinetTruncatedLaterFile,
  kCabinetDamagedLaterFile,
  kPatch,
  kNotAProgram,
};

// The type decides how the stub treats a payload. In the scenarios an archive under B7 is passed
// on with --install-archive and one under BN or BL with --uncompressed-archive, while a setup
// program is a patch under B7, a cabinet under BL and a plain program under BN.
struct Resource {
  const wchar_t* type;
  const wchar_t* name;  // null: the integer identifier 5
  Content content;
};

// Where "UninstallString" names the previous setup program.
enum class Uninstall { kNowhere, kUserKey, kMachineKey };

// One run of the stub: what is put in place before it, and what must be seen after it. The
// defaults describe a run that exits with 0, starts neither fake program and leaves nothing
// behind, so a scenario states only what differs. kScenarios fills the fields with designated
// initializers, which must follow the order of declaration; moving a field here means moving it
// there too.
struct Scenario {
  const char* name;
  std::vector<Resource> resources;
  // The previous-version resource; null: none.
  const wchar_t* previous_version = nullptr;
  // What follows the quoted program path on the stub's command line.
  std::wstring arguments;

  // Per-user "TarvixInstallerCleanup"; null: none.
  const wchar_t* cleanup_value = nullptr;
  // With kNowhere no "UninstallString" is written, unless `decoy_in_user_key` writes one.
  Uninstall uninstall = Uninstall::kNowhere;
  bool uninstall_quoted = true;
  // The per-user key names a program that does not exist.
  bool decoy_in_user_key = false;
  // "QuelbyUpdateIsMachine"; null: unset.
  const wchar_t* machine_variable = nullptr;
  // WINDIR and SYSTEMROOT point at a directory whose system32 holds a
  // cabinet.dll without the cabinet functions.
  bool fake_windir = false;

  // Exit codes are text because they reach the fake programs through environment variables; both
  // "3" and "0x89ABCDEF" are used.
  const wchar_t* setup_exit_code = L"0";
  // A code other than 0 becomes the stub's own exit code and keeps the new setup program from
  // being started, even if it has already been written.
  const wchar_t* previous_exit_code = L"0";
  // When false, the previous setup program can still exit with 0 without making setup.exe. The
  // stub then finds out only when it tries to start that file, and ends with
  // kExitSetupFileNotFound.
  bool previous_writes_setup = true;
  // The length of the stub's directory (with its backslash); 0: short.
  size_t stub_directory_length = 0;

  // Either one of the stub's own codes from step_result.h or the code of a fake program, passed
  // through unchanged.
  DWORD exit_code = 0;
  // Expected command lines, with {stub}, {work} (the working directory, with
  // its backslash) and {prev} (the previous setup program) filled in; null:
  // the program must not run.
  const wchar_t* setup_command = nullptr;
  const wchar_t* previous_command = nullptr;
  // The files beside the setup program while it runs.
  std::vector<std::wstring> setup_sees;
  // Files left in the working directory afterwards; empty: the stub's
  // directory holds the stub alone, as before the run.
  std::vector<std::wstring> left_behind;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages; without
// it the struct would be shown as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

std::string Bytes(Content content) {
  switch (content) {
    case Content::kArchive:
      return test::ArchiveBytes();
    case Content::kSetupProgram:
      return test::FakeSetupProgram();
    case Content::kCabinetMszip:
      return test::Cabinet(L"setup_mszip.cab");
    case Content::kCabinetStored:
      return test::Cabinet(L"setup_stored.cab");
    case Content::kCabinetTruncatedLaterFile:
      return test::CabinetWithTruncatedLaterFile();
    case Content::kCabinetDamagedLaterFile:
      return test::CabinetWithDamagedLaterFile();
    case Content::kPatch:
      return test::PatchForFakeSetup();
    case Content::kNotAProgram:
      // Text without the header of a Windows program, so the file can be written out but not
      // started.
      return std::string(4096, 'n');
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return std::string();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::wstring Replace(std::wstring text, const std::wstring& from,
                     const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The working directory named in `text`, found after the stub's directory.
std::wstring WorkDirectoryIn(const std::wstring& text,
                             const std::wstring& stub_directory) {
  // Including the stub's directory in the search keeps a "TX_" elsewhere in the path from being
  // taken for the working directory.
  const size_t at = text.find(stub_directory + L"TX_");
  if (at == std::wstring::npos) return std::wstring();
  // The 13 units are "TX_" (3), five digits, ".tmp" (4) and the backslash (1).
  return text.substr(at, stub_directory.size() + 13);
}

// Keeps what stands before the first '|' of each entry; an entry without one is kept whole. The
// result is sorted by code unit, so `setup_sees` must be written in that order, with capitals
// first: "TARVIX.7Z" comes before "setup.exe".
std::vector<std::wstring> Names(const std::vector<std::wstring>& files) {
  std::vector<std::wstring> names;
  for (const std::wstring& file : files) names.push_back(file.substr(0, file.find(L'|')));
  std::sort(names.begin(), names.end());
  return names;
}

// Under Wine a library file named like one of Wine's own is passed over for
// Wine's own unless the program's settings ask for the file first; this asks
// so for every program named brevand.exe while it lives (runs of the stub
// are serialized by the product keys' lock). Elsewhere the key is inert.
class NativeCabinetLibraryFirst {
 public:
  NativeCabinetLibraryFirst() {
    HKEY key = nullptr;
    // Checked with EXPECT because ASSERT returns from the function with a value, which a
    // constructor does not allow. The test for a null key then keeps a failure from being followed
    // by a write to no key.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key) {
      EXPECT_TRUE(test::WriteString(key, L"cabinet", L"native,builtin"));
      // Closing the handle does not undo the setting; it stays in the registry until the
      // destructor removes it.
      RegCloseKey(key);
    }
  }
  // Deletes the key one level above kKey, so that no empty brevand.exe key stays behind once
  // DllOverrides is gone.
  ~NativeCabinetLibraryFirst() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\brevand.exe");
  }

 private:
  static constexpr wchar_t kKey[] =
      L"Software\\Wine\\AppDefaults\\brevand.exe\\DllOverrides";
};

class StubEndToEndTest : public testing::TestWithParam<Scenario> {};

// Each scenario goes through the same steps: build the stub image in a directory of its own,
// install a fake previous setup program, write the registry values, set the environment, run the
// stub, then compare exit code, records and directory contents. All of the set-up must be done
// before the run, because the stub and the programs it starts see it only through files, the
// registry and the inherited environment.
TEST_P(StubEndToEndTest, Runs) {
  const Scenario& s = GetParam();
  // Holds the product keys (and so every stub run) for this scenario alone.
  test::ScopedProductKeys keys;

  const std::string name = s.name;
  // The scenario's name is also its directory name, widened unit by unit, so it must be plain
  // ASCII and unique.
  const std::wstring root =
      test::ScratchDirectory() + std::wstring(name.begin(), name.end()) + L"\\";
  // Clears what an earlier run left, including one that stopped at a failed ASSERT and never
  // reached the removal at the end. Old records or a leftover working directory would falsify the
  // checks below.
  ASSERT_TRUE(test::RemoveTree(root));
  // The two padded lengths sit just past a limit of 259 units. With 247, adding the 13 units of
  // the working directory gives 260, so not even that path fits. With 240 the working directory
  // takes 253; "TARVIX" ends at 259 and "SETUP" at 258, which fit, but "setup.exe" would end at
  // 262. That is why the second scenario uses such short resource names.
  const std::wstring stub_directory =
      s.stub_directory_length ? test::PadDirectory(root + L"stub", s.stub_directory_length)
                              : root + L"stub\\";
  // Kept apart from the stub's directory so the records can show that the programs run in the
  // caller's current directory, not beside the stub or in the working directory.
  const std::wstring current_directory = root + L"cwd\\";
  ASSERT_TRUE(test::MakeDirectories(stub_directory));
  ASSERT_TRUE(test::MakeDirectories(current_directory));
  const std::wstring stub = stub_directory + L"brevand.exe";

  test::StubImageBuilder builder;
  for (const Resource& resource : s.resources) {
    if (resource.name) {
      builder.Add(resource.type, resource.name, Bytes(resource.content));
    } else {
      // A null name stands for a resource with an integer identifier, which has no name that could
      // be compared with TARVIX or SETUP.
      builder.AddWithId(resource.type, 5, Bytes(resource.content));
    }
  }
  if (s.previous_version) builder.PreviousVersion(s.previous_version);
  ASSERT_TRUE(builder.Write(stub));

  // The previously installed setup program, in a directory named after the
  // installed version.
  const std::wstring previous = root + L"installed\\1.2.3\\Installer\\setup.exe";
  // The "1.2.3" in this path is what lets scenarios with that previous version pass the version
  // check; with "9.9.9" the same path is refused.
  ASSERT_TRUE(test::MakeDirectories(root + L"installed\\1.2.3\\Installer"));
  ASSERT_TRUE(CopyFileW((test::TestDirectory() + L"fake_previous_setup_fixture.exe").c_str(),
                        previous.c_str(), FALSE));
  const std::wstring uninstall =
      s.uninstall_quoted ? L"\"" + previous + L"\"" : previous;
  if (s.uninstall == Uninstall::kUserKey) {
    ASSERT_TRUE(test::WriteString(keys.Key(RegistryRoot::kCurrentUser),
                                  L"UninstallString", uninstall));
  }
  if (s.uninstall == Uninstall::kMachineKey) {
    ASSERT_TRUE(test::WriteString(keys.Key(RegistryRoot::kLocalMachine),
                                  L"UninstallString", uninstall));
  }
  // Writes the same value as Uninstall::kUserKey and would replace it, so it belongs with
  // kMachineKey. The decoy path also contains "1.2.3", so a stub that reads the wrong root gets
  // past the version check and then fails to start the program.
  if (s.decoy_in_user_key) {
    ASSERT_TRUE(test::WriteString(keys.Key(RegistryRoot::kCurrentUser),
                                  L"UninstallString",
                                  root + L"nowhere\\1.2.3\\setup.exe"));
  }
  if (s.cleanup_value) {
    ASSERT_TRUE(test::WriteString(keys.Key(RegistryRoot::kCurrentUser),
                                  L"TarvixInstallerCleanup", s.cleanup_value));
  }

  const std::wstring windir = root + L"windir";
  // A stub that loads cabinet.dll through WINDIR or SYSTEMROOT gets this copy, cannot unpack its
  // cabinet and fails the scenario. Success shows that the library came from the real system
  // directory.
  if (s.fake_windir) {
    ASSERT_TRUE(test::MakeDirectories(windir + L"\\system32"));
    ASSERT_TRUE(CopyFileW(
        (test::TestDirectory() + L"brevand_fake_windir\\system32\\cabinet.dll").c_str(),
        (windir + L"\\system32\\cabinet.dll").c_str(), FALSE));
  }
  const std::wstring setup_record = root + L"setup_record.txt";
  const std::wstring previous_record = root + L"previous_record.txt";
  // Holds the variables until the test body ends. They must still be set when the stub starts,
  // because it and the programs it starts inherit them.
  std::vector<std::unique_ptr<test::ScopedEnvironmentVariable>> environment;
  auto set_variable = [&](const wchar_t* variable, const wchar_t* value) {
    environment.push_back(
        std::make_unique<test::ScopedEnvironmentVariable>(variable, value));
  };
  set_variable(test::kSetupRecordVariable, setup_record.c_str());
  set_variable(test::kPreviousRecordVariable, previous_record.c_str());
  set_variable(test::kSetupExitCodeVariable, s.setup_exit_code);
  set_variable(test::kPreviousExitCodeVariable, s.previous_exit_code);
  set_variable(test::kPreviousWritesVariable, s.previous_writes_setup ? L"1" : L"0");
  set_variable(L"QuelbyUpdateIsMachine", s.machine_variable);
  // Created only together with the fake directory. Without it, Wine could pass over the planted
  // file for its own library and the scenario would prove nothing.
  std::unique_ptr<NativeCabinetLibraryFirst> native_first;
  if (s.fake_windir) {
    set_variable(L"WINDIR", windir.c_str());
    set_variable(L"SYSTEMROOT", windir.c_str());
    native_first = std::make_unique<NativeCabinetLibraryFirst>();
  }

  // No space is added after the closing quotation mark, so scenarios bring their own. The one with
  // "--verbose" directly behind the mark depends on this.
  const std::wstring command_line = L"\"" + stub + L"\"" + s.arguments;
  // The stub inherits no handle of the test, as when a user starts it.
  base::test::ChildOptions options;
  options.working_directory = current_directory;
  options.capture_output = false;
  const base::test::ChildResult run = base::test::RunCommandLine(stub, command_line, options);
  // These two checks come before the exit code is compared, which means something only for a
  // process that started and ended.
  ASSERT_FALSE(run.timed_out) << "the stub did not finish";
  ASSERT_TRUE(run.started) << "cannot start " << Narrow(stub) << ": " << GetLastError();
  EXPECT_EQ(run.exit_code, s.exit_code);

  const test::FakeSetupRecord setup = test::ReadFakeSetupRecord(setup_record);
  const test::FakeSetupRecord patcher = test::ReadFakeSetupRecord(previous_record);
  const std::vector<std::wstring> after = test::ListDirectory(stub_directory);
  // Either command line can name the working directory. Joining them covers runs in which only the
  // previous setup program was started.
  std::wstring work = WorkDirectoryIn(setup.command_line + patcher.command_line,
                                      stub_directory);
  // If neither program ran but files were left, the directory listing is the only source. The
  // working directory is entry 0 because "TX_" sorts before "brevand.exe".
  if (work.empty() && after.size() == 2) work = stub_directory + after[0];
  if (!work.empty()) {
    // Matches the whole name, so a sixth digit, a lower-case digit or a missing backslash fails.
    EXPECT_TRUE(std::regex_match(work.substr(stub_directory.size()),
                                 std::wregex(L"TX_[0-9A-F]{5}\\.tmp\\\\")))
        << Narrow(work);
  }
  // If no working directory was found, {work} becomes empty and the comparison with a recorded
  // command line fails, as it should.
  auto expand = [&](const wchar_t* pattern) {
    std::wstring text = Replace(pattern, L"{stub}", stub);
    text = Replace(text, L"{work}", work);
    return Replace(text, L"{prev}", previous);
  };

  if (s.previous_command) {
    ASSERT_TRUE(patcher.present)
        << "the previous setup program did not run; the stub exited with "
        << run.exit_code;
    EXPECT_EQ(Narrow(patcher.command_line), Narrow(expand(s.previous_command)));
    // The record holds the directory without its final backslash, so one is added before
    // comparing.
    EXPECT_EQ(patcher.current_directory + L"\\", current_directory);
  } else {
    EXPECT_FALSE(patcher.present) << "the previous setup program ran: "
                                  << Narrow(patcher.command_line);
  }
  if (s.setup_command) {
    ASSERT_TRUE(setup.present) << "the setup program did not run; the stub exited with "
                               << run.exit_code << " and left "
                               << after.size() << " entries";
    EXPECT_EQ(Narrow(setup.command_line), Narrow(expand(s.setup_command)));
    EXPECT_EQ(setup.current_directory + L"\\", current_directory);
    // The command line is only text handed over by the stub. The module path shows which file was
    // really running.
    EXPECT_EQ(setup.module, work + L"setup.exe");
    // Shows that the archive was complete and unchanged while the setup program ran, not merely
    // that a file of that name was there.
    EXPECT_EQ(setup.archive_hash, test::RecordedHash(test::ArchiveBytes()));
    EXPECT_EQ(Names(setup.files), s.setup_sees);
  } else {
    EXPECT_FALSE(setup.present) << "the setup program ran: "
                                << Narrow(setup.command_line);
  }

  // `after` was listed once the stub had ended, so a working directory that was not removed shows
  // up here as a second entry.
  if (s.left_behind.empty()) {
    EXPECT_EQ(after, std::vector<std::wstring>{L"brevand.exe"})
        << "the stub's directory holds more than the stub";
  } else {
    // The two entries are the stub and its working directory. A different count stops the test,
    // because `work` might then be empty or wrong.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(test::ListDirectory(work), s.left_behind);
  }
  test::RemoveTree(root);
}

// These constants must stay above kScenarios, which copies them: objects in one source file are
// initialized from top to bottom.
const Resource kArchive7z = {L"B7", L"TARVIX.7Z", Content::kArchive};
const Resource kPlainSetup = {L"BN", L"SETUP.EXE", Content::kSetupProgram};
const Resource kPatch = {L"B7", L"SETUP.PATCH", Content::kPatch};
const std::vector<std::wstring> kArchiveAndSetup = {L"TARVIX.7Z", L"setup.exe"};

// For scenarios without arguments. The stub also passes its own arguments on to the previous setup
// program, so scenarios that have some spell out the whole command.
constexpr wchar_t kPatchCommand[] =
    L"\"{prev}\" --update-setup-exe=\"{work}SETUP.PATCH\" "
    L"--new-setup-exe=\"{work}setup.exe\"";
constexpr wchar_t kPatchedSetupCommand[] =
    L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" "
    L"--previous-version=\"1.2.3\"";

// Long enough to overflow whatever the scratch directory is. The version, the switches and the
// quotation marks take 945 units, the two file names 18. The working directory appears twice, with
// at least 46 units each time below the scratch directory, which makes 1055 against a limit of
// 1039. The string is a named constant because the scenario keeps only a pointer to its text.
const std::wstring kLongVersion(900, L'9');
// At 1101 units this would not fit even into an empty command buffer. Unlike an overlong fixed
// part it is no failure: the setup program starts without it.
const std::wstring kLongArguments = L" " + std::wstring(1100, L'a');

// Most refusals give no expected command, which makes the test check that neither program ran and
// that the directory holds only the stub again. When adding a scenario, give `setup_command` and
// `setup_sees` together, since the file list is compared only when the setup program is expected
// to run.
const Scenario kScenarios[] = {
    // Plain setup programs.
    {.name = "plain_setup_forwards_arguments",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = L" --system-level  --do-not-launch",
     .setup_exit_code = L"0x89ABCDEF",
     .exit_code = 0x89ABCDEF,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" "
                      L"--system-level  --do-not-launch",
     .setup_sees = kArchiveAndSetup},
    {.name = "plain_setup_uncompressed_archive_and_version",
     .resources = {{L"BN", L"TARVIX.DATA", Content::kArchive}, kPlainSetup},
     .previous_version = L"1.2.3",
     .setup_exit_code = L"3",
     .exit_code = 3,
     .setup_command = L"\"{work}setup.exe\" --uncompressed-archive=\"{work}TARVIX.DATA\" "
                      L"--previous-version=\"1.2.3\"",
     .setup_sees = {L"TARVIX.DATA", L"setup.exe"}},
    {.name = "text_right_after_the_quoted_program_path",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = L"--verbose",
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" --verbose",
     .setup_sees = kArchiveAndSetup},
    {.name = "setup_not_a_program",
     .resources = {kArchive7z, {L"BN", L"SETUP.EXE", Content::kNotAProgram}},
     .exit_code = kExitSetupStartFailed},

    // Cabinets.
    {.name = "cabinet_mszip",
     .resources = {kArchive7z, {L"BL", L"SETUP.EX_", Content::kCabinetMszip}},
     .setup_exit_code = L"4",
     .exit_code = 4,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .setup_sees = kArchiveAndSetup},
    {.name = "cabinet_stored_and_uncompressed_archive",
     .resources = {{L"BL", L"TARVIX.BIN", Content::kArchive},
                   {L"BL", L"SETUP.CAB", Content::kCabinetStored}},
     .setup_command = L"\"{work}setup.exe\" --uncompressed-archive=\"{work}TARVIX.BIN\"",
     .setup_sees = {L"TARVIX.BIN", L"setup.exe"}},
    {.name = "cabinet_later_file_truncated",
     .resources = {kArchive7z, {L"BL", L"SETUP.EX_", Content::kCabinetTruncatedLaterFile}},
     .exit_code = kExitSetupUnavailable},
    {.name = "cabinet_later_file_damaged",
     .resources = {kArchive7z, {L"BL", L"SETUP.EX_", Content::kCabinetDamagedLaterFile}},
     .exit_code = kExitSetupUnavailable},
    {.name = "cabinet_library_from_the_system_directory",
     .resources = {kArchive7z, {L"BL", L"SETUP.EX_", Content::kCabinetMszip}},
     .fake_windir = true,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .setup_sees = kArchiveAndSetup},

    // Patches.
    {.name = "patch_previous_setup_in_user_key",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .arguments = L" --verbose",
     .uninstall = Uninstall::kUserKey,
     .setup_exit_code = L"5",
     .exit_code = 5,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" "
                      L"--previous-version=\"1.2.3\" --verbose",
     .previous_command = L"\"{prev}\" --update-setup-exe=\"{work}SETUP.PATCH\" "
                         L"--new-setup-exe=\"{work}setup.exe\" --verbose",
     .setup_sees = kArchiveAndSetup},
    {.name = "patch_previous_setup_in_machine_key_by_switch",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .arguments = L" --system-level",
     .uninstall = Uninstall::kMachineKey,
     .decoy_in_user_key = true,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" "
                      L"--previous-version=\"1.2.3\" --system-level",
     .previous_command = L"\"{prev}\" --update-setup-exe=\"{work}SETUP.PATCH\" "
                         L"--new-setup-exe=\"{work}setup.exe\" --system-level",
     .setup_sees = kArchiveAndSetup},
    {.name = "patch_previous_setup_in_machine_key_by_variable",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .uninstall = Uninstall::kMachineKey,
     .decoy_in_user_key = true,
     .machine_variable = L"1",
     .setup_command = kPatchedSetupCommand,
     .previous_command = kPatchCommand,
     .setup_sees = kArchiveAndSetup},
    {.name = "patch_variable_other_than_one_keeps_the_user_key",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .uninstall = Uninstall::kUserKey,
     .machine_variable = L"true",
     .setup_command = kPatchedSetupCommand,
     .previous_command = kPatchCommand,
     .setup_sees = kArchiveAndSetup},
    {.name = "patch_without_version_takes_any_unquoted_value",
     .resources = {kArchive7z, kPatch},
     .uninstall = Uninstall::kUserKey,
     .uninstall_quoted = false,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .previous_command = kPatchCommand,
     .setup_sees = kArchiveAndSetup},
    {.name = "patch_previous_version_does_not_match",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"9.9.9",
     .uninstall = Uninstall::kUserKey,
     .exit_code = kExitPreviousVersionMismatch},
    {.name = "patch_without_product_key",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .exit_code = kExitProductKeyUnreadable},
    {.name = "patch_previous_setup_fails_after_writing",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .uninstall = Uninstall::kUserKey,
     .previous_exit_code = L"7",
     .exit_code = 7,
     .previous_command = kPatchCommand},
    {.name = "patch_previous_setup_writes_nothing",
     .resources = {kArchive7z, kPatch},
     .previous_version = L"1.2.3",
     .uninstall = Uninstall::kUserKey,
     .previous_writes_setup = false,
     .exit_code = kExitSetupFileNotFound,
     .previous_command = kPatchCommand},

    // Switches refused before anything is made.
    {.name = "refused_cleanup_switch",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = L" --CLEANUP",
     .exit_code = kExitUnsupportedSwitch},
    {.name = "refused_frame_switch_with_system_level",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = L" --system-level --Tarvix-Frame",
     .exit_code = kExitUnsupportedSwitch},
    {.name = "switch_with_a_value_is_not_refused",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = L" --cleanup=now",
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\" "
                      L"--cleanup=now",
     .setup_sees = kArchiveAndSetup},

    // Payload resources.
    {.name = "no_setup_resource",
     .resources = {kArchive7z},
     .exit_code = kExitSetupUnavailable},
    {.name = "no_archive_resource",
     .resources = {kPlainSetup},
     .exit_code = kExitArchiveUnavailable},
    {.name = "stray_resource_under_the_archive_type",
     .resources = {kArchive7z, {L"B7", L"README", Content::kArchive}, kPlainSetup},
     .exit_code = kExitArchiveUnavailable},
    {.name = "stray_resource_under_a_later_type",
     .resources = {kArchive7z, {L"BL", L"README", Content::kArchive}, kPlainSetup},
     .exit_code = kExitSetupUnavailable},
    {.name = "second_archive_under_a_later_type",
     .resources = {kArchive7z, {L"BL", L"TARVIX.OTHER", Content::kArchive}, kPlainSetup},
     .exit_code = kExitSetupUnavailable},
    {.name = "integer_identifier_ends_its_type_quietly",
     .resources = {kArchive7z, kPlainSetup, {L"BN", nullptr, Content::kArchive}},
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .setup_sees = kArchiveAndSetup},

    // Clean-up turned off.
    {.name = "cleanup_value_zero_keeps_the_files",
     .resources = {kArchive7z, kPlainSetup},
     .cleanup_value = L"0",
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .setup_sees = kArchiveAndSetup,
     .left_behind = kArchiveAndSetup},

    // Lengths.
    {.name = "fixed_command_line_too_long",
     .resources = {kArchive7z, kPlainSetup},
     .previous_version = kLongVersion.c_str(),
     .exit_code = kExitCommandLineTooLong},
    {.name = "forwarded_arguments_too_long_are_left_out",
     .resources = {kArchive7z, kPlainSetup},
     .arguments = kLongArguments,
     .setup_command = L"\"{work}setup.exe\" --install-archive=\"{work}TARVIX.7Z\"",
     .setup_sees = kArchiveAndSetup},
    {.name = "program_directory_too_long",
     .resources = {kArchive7z, kPlainSetup},
     .stub_directory_length = 247,
     .exit_code = kExitPathTooLong},
    {.name = "new_setup_path_too_long",
     .resources = {{L"B7", L"TARVIX", Content::kArchive}, {L"B7", L"SETUP", Content::kPatch}},
     .uninstall = Uninstall::kUserKey,
     .stub_directory_length = 240,
     .exit_code = kExitPathTooLong},
};

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which limits what Scenario::name may hold.
INSTANTIATE_TEST_SUITE_P(Scenarios, StubEndToEndTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brevand
