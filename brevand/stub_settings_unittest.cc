/*
 * Checks the settings readers against each of their sources. The switch tests feed literal command
 * lines to ParseSwitches and control the environment variable, while the ReadStubSettings tests
 * vary one source at a time: the clean-up value under test registry roots, or the version resource
 * in image files written for the purpose. Every successful parse is followed by ResetStubSettings,
 * since the record owns the argument array.
 */
#include "brevand/stub_settings.h"

#include <string>

#include "brevand/test/product_registry.h"
#include "brevand/test/scoped_environment_variable.h"
#include "brevand/test/stub_image_builder.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

constexpr wchar_t kMachineVariable[] = L"QuelbyUpdateIsMachine";

struct ParsedSwitches {
  bool system_level;
  bool unsupported_switch;
};

// Copies the two flags out before the reset, which would set them back to false. The pointer
// comparison checks that the record refers to the caller's text and not to a copy.
ParsedSwitches Parse(const wchar_t* command_line) {
  StubSettings settings;
  EXPECT_TRUE(ParseSwitches(&settings, command_line)) << command_line;
  EXPECT_EQ(settings.command_line, command_line);
  const ParsedSwitches parsed = {settings.system_level,
                                 settings.unsupported_switch};
  ResetStubSettings(&settings);
  return parsed;
}

TEST(ParseSwitchesTest, ComparesWholeArgumentsWithoutCase) {
  // Removes the variable for the whole test; a "1" inherited from the environment would turn on
  // system_level in the rows that expect false.
  test::ScopedEnvironmentVariable no_machine(kMachineVariable, nullptr);
  struct Case {
    const wchar_t* command_line;
    bool system_level;
    bool unsupported_switch;
  } cases[] = {
      {L"stub.exe", false, false},
      {L"stub.exe --system-level", true, false},
      {L"\"C:\\a b\\stub.exe\" --SYSTEM-LEVEL", true, false},
      {L"stub.exe --cleanup", false, true},
      {L"stub.exe --CleanUp", false, true},
      {L"stub.exe --tarvix-frame", false, true},
      {L"stub.exe x --system-level --Tarvix-Frame", true, true},
      {L"stub.exe --cleanup=1 --cleanupx -cleanup", false, false},
      {L"stub.exe \"--cleanup\"", false, true},
      // The program path itself is never taken for a switch.
      {L"--cleanup --system-level", true, false},
      {L"--cleanup", false, false},
  };
  for (const Case& c : cases) {
    const ParsedSwitches parsed = Parse(c.command_line);
    EXPECT_EQ(parsed.system_level, c.system_level) << c.command_line;
    EXPECT_EQ(parsed.unsupported_switch, c.unsupported_switch) << c.command_line;
  }
}

// The rows cover both ways to miss: a value of another length, such as "11" or " 1", and a single
// character other than "1".
TEST(ParseSwitchesTest, MachineVariableMustBeExactlyOne) {
  struct Case {
    const wchar_t* value;  // null: unset
    bool system_level;
  } cases[] = {
      {L"1", true}, {L"11", false}, {L"true", false}, {L"0", false},
      {L"", false}, {L" 1", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    test::ScopedEnvironmentVariable variable(kMachineVariable, c.value);
    EXPECT_EQ(Parse(L"stub.exe").system_level, c.system_level)
        << (c.value ? test::Narrow(c.value) : "unset");
  }
  // A "0" in the variable does not cancel the switch: the variable can only turn system_level on.
  test::ScopedEnvironmentVariable off(kMachineVariable, L"0");
  EXPECT_TRUE(Parse(L"stub.exe --system-level").system_level);
}

TEST(ParseSwitchesTest, FailsWhenTheTextCannotBeSplit) {
  StubSettings settings;
  // Clears the last error first, so the code checked below must come from this call.
  SetLastError(0);
  EXPECT_FALSE(ParseSwitches(&settings, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(settings.argv, nullptr);
}

TEST(ParseSwitchesTest, KeepsTheArgumentArrayUntilReset) {
  StubSettings settings;
  ASSERT_TRUE(ParseSwitches(&settings, L"stub.exe one \"two three\""));
  ASSERT_EQ(settings.argc, 3);
  // The quotes group "two three" into one argument and are dropped, which makes three arguments
  // with the program name.
  EXPECT_EQ(std::wstring(settings.argv[2]), L"two three");
  ResetStubSettings(&settings);
  EXPECT_EQ(settings.argv, nullptr);
  EXPECT_EQ(settings.argc, 0);
  EXPECT_TRUE(settings.remove_files);
}

// The clean-up value is read from the per-user product key.
TEST(ReadStubSettingsTest, OnlyTheStringZeroTurnsCleanupOff) {
  // `write` is a plain function pointer, so the lambdas in the table cannot capture anything; they
  // get the key as their argument.
  struct Case {
    const char* what;
    bool (*write)(HKEY key);
    bool remove_files;
  } cases[] = {
      {"no value", [](HKEY) { return true; }, true},
      {"\"0\"",
       [](HKEY key) { return test::WriteString(key, L"TarvixInstallerCleanup", L"0"); },
       false},
      {"\"0\" without terminator",
       [](HKEY key) {
         // Stores the single character without a trailing zero; it must still count as the string
         // "0".
         return test::WriteRawString(key, L"TarvixInstallerCleanup",
                                     test::Utf16Bytes(L"0", false));
       },
       false},
      {"\"00\"",
       [](HKEY key) { return test::WriteString(key, L"TarvixInstallerCleanup", L"00"); },
       true},
      {"\"false\"",
       [](HKEY key) {
         return test::WriteString(key, L"TarvixInstallerCleanup", L"false");
       },
       true},
      {"\"\"",
       [](HKEY key) { return test::WriteString(key, L"TarvixInstallerCleanup", L""); },
       true},
      {"\"1\"",
       [](HKEY key) { return test::WriteString(key, L"TarvixInstallerCleanup", L"1"); },
       true},
      {"DWORD 0",
       [](HKEY key) { return test::WriteDword(key, L"TarvixInstallerCleanup", 0); },
       true},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop, so each row works with its own roots object.
    test::TestRegistryRoots roots;
    ASSERT_TRUE(c.write(roots.ProductKey(RegistryRoot::kCurrentUser))) << c.what;
    // The machine root's value is never read for clean-up.
    ASSERT_TRUE(test::WriteString(roots.ProductKey(RegistryRoot::kLocalMachine),
                                  L"TarvixInstallerCleanup", L"0"));
    StubSettings settings;
    // With a null module the resource search goes to the test program itself, and the command line
    // parsed is the test's own. Neither affects the one field checked here.
    ASSERT_TRUE(ReadStubSettings(&settings, nullptr));
    EXPECT_EQ(settings.remove_files, c.remove_files) << c.what;
    ResetStubSettings(&settings);
  }
}

// The previous version comes from RT_RCDATA 1 of the module, read here from
// stub copies loaded as data files.
TEST(ReadStubSettingsTest, PreviousVersionMustBeATerminatedUtf16String) {
  // The malformed rows each fail a different check. "1.2.3" with its terminator is 12 bytes;
  // without it the last unit is "3", and one more byte makes the size an odd 13. The "x" row has
  // an even size and a zero final byte, so only the test of the byte before it rejects the data. A
  // lone terminator is valid and gives an empty version, not null.
  struct Case {
    const char* what;
    std::string bytes;  // empty: no resource
    const wchar_t* version;  // null: none
  } cases[] = {
      {"no resource", std::string(), nullptr},
      {"terminated", test::Utf16Bytes(L"1.2.3", true), L"1.2.3"},
      {"only a terminator", test::Utf16Bytes(L"", true), L""},
      {"not terminated", test::Utf16Bytes(L"1.2.3", false), nullptr},
      {"odd size", test::Utf16Bytes(L"1.2.3", true) + std::string(1, '\0'),
       nullptr},
      {"last unit not zero", test::Utf16Bytes(L"1.2", true) + "x" + std::string(1, '\0'),
       nullptr},
  };
  test::TestRegistryRoots roots;
  int index = 0;
  for (const Case& c : cases) {
    const std::wstring path =
        test::ScratchDirectory() + L"version" + std::to_wstring(index++) + L".exe";
    test::StubImageBuilder builder;
    if (!c.bytes.empty()) builder.PreviousVersionBytes(c.bytes);
    ASSERT_TRUE(builder.Write(path)) << c.what;
    // Mapped as data, so the stub copy is never run.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << c.what;
    StubSettings settings;
    ASSERT_TRUE(ReadStubSettings(&settings, module));
    if (c.version) {
      // Fatal, because building a std::wstring from a null pointer in the next line would be
      // undefined.
      ASSERT_NE(settings.previous_version, nullptr) << c.what;
      EXPECT_EQ(std::wstring(settings.previous_version), c.version) << c.what;
    } else {
      EXPECT_EQ(settings.previous_version, nullptr) << c.what;
    }
    ResetStubSettings(&settings);
    // previous_version points into the mapped image, so the module is released only after the
    // comparisons. The file is deleted last, once it is no longer mapped.
    FreeLibrary(module);
    DeleteFileW(path.c_str());
  }
}

}  // namespace
}  // namespace brevand
