#include "base/command_line.h"

#include <windows.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/wide_chars.h"
#include "base/test/child_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

std::vector<std::string> Utf8(const std::vector<std::u16string>& items) {
  std::vector<std::string> result;
  for (const auto& item : items) result.push_back(ConvertUtf16ToUtf8(item));
  return result;
}

std::vector<std::u16string> Utf16(const std::vector<std::string>& items) {
  std::vector<std::u16string> result;
  for (const auto& item : items) result.push_back(ConvertUtf8ToUtf16(item));
  return result;
}

// "key=value" for every switch, keys in map order.
std::vector<std::string> Switches(const CommandLine& command_line) {
  std::vector<std::string> result;
  for (const auto& [key, value] : command_line.switch_values()) {
    result.push_back(key + "=" + ConvertUtf16ToUtf8(value));
  }
  return result;
}

struct ItemsCase {
  std::vector<std::string> items;
  std::vector<std::string> argv;
  std::vector<std::string> switches;
  uint64_t first_argument_index;
};

TEST(CommandLineTest, ItemsGiveProgramSwitchesAndArguments) {
  const ItemsCase kCases[] = {
      {{"prog", "a", "--B=x", "c"}, {"prog", "--b=x", "a", "c"}, {"b=x"}, 2},
      {{"prog", "-Foo", "/Foo=1"}, {"prog", "-foo", "/foo=1"}, {"foo=1"}, 3},
      {{"prog", "--a="}, {"prog", "--a"}, {"a="}, 2},
      {{"prog", "--a=1", "--a=2"}, {"prog", "--a=1", "--a=2"}, {"a=2"}, 3},
      {{"prog", "-", "/", "--", "--x", "-y"},
       {"prog", "-", "/", "--", "--x", "-y"}, {}, 1},
      {{"prog", "---x"}, {"prog", "---x"}, {"-x="}, 2},
      {{"prog", "--=v"}, {"prog", "--=v"}, {"=v"}, 2},
      {{"prog", "--K=a=B"}, {"prog", "--k=a=B"}, {"k=a=B"}, 2},
      // Items are trimmed; the program too.
      {{"  prog  ", " a b ", "\t--s\u3000"}, {"prog", "--s", "a b"}, {"s="}, 2},
      // From an argument list, single-argument is an ordinary switch.
      {{"prog", "x", "--single-argument", "y"},
       {"prog", "--single-argument", "x", "y"}, {"single-argument="}, 2},
      // Keys are ordered bytewise, the shorter first on a common prefix.
      {{"prog", "--b", "--ab", "--a", "--\xC3\xA9"},
       {"prog", "--b", "--ab", "--a", "--\xC3\xA9"},
       {"a=", "ab=", "b=", "\xC3\xA9="}, 5},
      {{}, {""}, {}, 1},
      {{"prog"}, {"prog"}, {}, 1},
  };
  for (const ItemsCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.items));
    CommandLine command_line;
    command_line.LoadItems(Utf16(c.items));
    EXPECT_THAT(Utf8(command_line.argv()), ElementsAreArray(c.argv));
    EXPECT_THAT(Switches(command_line), ElementsAreArray(c.switches));
    EXPECT_EQ(command_line.first_argument_index(), c.first_argument_index);
  }
}

TEST(CommandLineTest, LoadingReplacesEarlierContents) {
  CommandLine command_line;
  command_line.LoadItems(Utf16({"one", "--a", "x"}));
  command_line.LoadItems(Utf16({"two", "y"}));
  EXPECT_THAT(Utf8(command_line.argv()), ElementsAre("two", "y"));
  EXPECT_THAT(command_line.switch_values(), IsEmpty());
  EXPECT_EQ(command_line.first_argument_index(), 1u);
}

TEST(CommandLineTest, SwitchLookups) {
  CommandLine command_line;
  command_line.LoadItems(Utf16({"prog", "--Empty=", "--plain=Value",
                                "--wide=caf\xC3\xA9", "--Mixed"}));
  EXPECT_TRUE(command_line.HasSwitch("empty"));
  EXPECT_EQ(command_line.GetSwitchValueAscii("empty"), "");
  EXPECT_EQ(command_line.GetSwitchValueAscii("plain"), "Value");
  // A value with a unit of 0x80 or more reads as empty.
  EXPECT_TRUE(command_line.HasSwitch("wide"));
  EXPECT_EQ(command_line.GetSwitchValueAscii("wide"), "");
  // Lookups do not lower-case.
  EXPECT_TRUE(command_line.HasSwitch("mixed"));
  EXPECT_FALSE(command_line.HasSwitch("Mixed"));
  EXPECT_FALSE(command_line.HasSwitch("absent"));
  EXPECT_EQ(command_line.GetSwitchValueAscii("absent"), "");
}

TEST(CommandLineTest, PrefixHelpers) {
  EXPECT_EQ(SwitchPrefixLength(u"--a"), 2u);
  EXPECT_EQ(SwitchPrefixLength(u"-a"), 1u);
  EXPECT_EQ(SwitchPrefixLength(u"/a"), 1u);
  EXPECT_EQ(SwitchPrefixLength(u"a-"), 0u);

  std::u16string_view switch_text = u"stale";
  std::u16string_view value = u"stale";
  EXPECT_FALSE(SplitSwitch(u"--", &switch_text, &value));
  EXPECT_TRUE(switch_text.empty());
  EXPECT_TRUE(value.empty());
  EXPECT_TRUE(SplitSwitch(u"--Ab=c=d", &switch_text, &value));
  EXPECT_EQ(switch_text, u"--Ab");
  EXPECT_EQ(value, u"c=d");

  EXPECT_TRUE(SwitchNameEquals(u"--single-argument=x", u"single-argument"));
  EXPECT_FALSE(SwitchNameEquals(u"--Single-Argument", u"single-argument"));
  EXPECT_FALSE(SwitchNameEquals(u"single-argument", u"single-argument"));
  EXPECT_FALSE(SwitchNameEquals(u"--", u""));
}

TEST(CommandLineTest, SlashPrefixCanBeTurnedOff) {
  SetSlashSwitchPrefixEnabled(false);
  CommandLine command_line;
  command_line.LoadItems(Utf16({"prog", "/a", "-b"}));
  SetSlashSwitchPrefixEnabled(true);
  EXPECT_THAT(Utf8(command_line.argv()), ElementsAre("prog", "-b", "/a"));
  EXPECT_THAT(Switches(command_line), ElementsAre("b="));
}

struct TextCase {
  const char* text;
  std::vector<std::string> argv;
  std::vector<std::string> switches;
};

// Parses each case's text into a command line of its own.
void ExpectParses(std::span<const TextCase> cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    CommandLine command_line;
    command_line.ParseFromString(ConvertUtf8ToUtf16(c.text));
    EXPECT_THAT(Utf8(command_line.argv()), ElementsAreArray(c.argv));
    EXPECT_THAT(Switches(command_line), ElementsAreArray(c.switches));
  }
}

TEST(CommandLineTest, ParsesText) {
  const TextCase kCases[] = {
      {"prog --x=1 \" a b \" c", {"prog", "--x=1", "a b", "c"}, {"x=1"}},
      {"\"C:\\Program Files\\p.exe\" --K=\"v w\"",
       {"C:\\Program Files\\p.exe", "--k=v w"}, {"k=v w"}},
      {"  prog  --a  ", {"prog", "--a"}, {"a="}},
      // The rest of the line after the switch and its separator, unchanged.
      {"prog --x --single-argument some words \"a quoted\" --y",
       {"prog", "--x", "some words \"a quoted\" --y"}, {"x="}},
      {"prog --single-argument  two spaces", {"prog", " two spaces"}, {}},
      // Plain arguments before it are dropped, switches kept.
      {"prog a --s b --single-argument rest", {"prog", "--s", "rest"}, {"s="}},
      {"prog --single-argument=v w", {"prog", "v w"}, {}},
      {"prog --single-argument", {"prog"}, {}},
      {"prog --single-argument ", {"prog"}, {}},
      // Another case is an ordinary switch.
      {"prog --Single-Argument x", {"prog", "--single-argument", "x"},
       {"single-argument="}},
      // After the terminator it is a plain argument.
      {"prog -- --single-argument x", {"prog", "--", "--single-argument", "x"},
       {}},
  };
  ExpectParses(kCases);
}

// The rest of the line starts after the single-argument switch's own item,
// never at the same text inside the program path or an earlier item.
TEST(CommandLineTest, SingleArgumentIsFoundInItsOwnItem) {
  const TextCase kCases[] = {
      {"\"C:\\a --single-argument b\\p.exe\" --single-argument tail",
       {"C:\\a --single-argument b\\p.exe", "tail"}, {}},
      {"prog --k=--single-argument --single-argument tail",
       {"prog", "--k=--single-argument", "tail"}, {"k=--single-argument"}},
      {"prog \"x --single-argument y\" --single-argument tail",
       {"prog", "tail"}, {}},
      {"prog x--single-argument --single-argument tail", {"prog", "tail"}, {}},
      // Quoted as a whole, the switch is still found in its item.
      {"prog \"--single-argument\" rest", {"prog", " rest"}, {}},
      // Typed so that its text appears nowhere: nothing is taken.
      {"prog --single-\"argument\" a b", {"prog"}, {}},
  };
  ExpectParses(kCases);
}

TEST(CommandLineTest, WhitespaceOnlyTextChangesNothing) {
  CommandLine command_line;
  command_line.ParseFromString(u" \t\u3000\r\n");
  EXPECT_THAT(Utf8(command_line.argv()), ElementsAre(""));
  EXPECT_THAT(command_line.switch_values(), IsEmpty());

  command_line.ParseFromString(u"prog --a");
  command_line.ParseFromString(u"   ");
  EXPECT_THAT(Utf8(command_line.argv()), ElementsAre("prog", "--a"));
}

TEST(CommandLineTest, SplitterLibraryChoice) {
  // A library that loads but lacks the splitter: nothing at all.
  CommandLine without_export;
  without_export.ParseFromString(u"prog --a b");
  without_export.ParseFromStringUsingLibrary(u"prog --a b", L"kernel32.dll");
  EXPECT_THAT(Utf8(without_export.argv()), ElementsAre(""));
  EXPECT_THAT(without_export.switch_values(), IsEmpty());

  // A library that does not load: the shell32 import.
  CommandLine fallback;
  fallback.ParseFromStringUsingLibrary(u"prog --a \"b c\"",
                                       L"no-such-library-here.dll");
  EXPECT_THAT(Utf8(fallback.argv()), ElementsAre("prog", "--a", "b c"));
}

TEST(CommandLineTest, NoProcessInstanceInTheTestProcess) {
  // The process-wide instance is made only by InitCurrent, which the child
  // test below exercises; nothing else creates it.
  EXPECT_FALSE(CommandLine::IsCurrentInitialized());
  EXPECT_EQ(CommandLine::Current(), nullptr);
}

// Runs the command-line fixture with `arguments` after its quoted path and
// returns its exit code and output lines.
DWORD RunFixture(const std::wstring& arguments, std::vector<std::string>* lines) {
  const test::ChildResult result = test::RunFixture(L"command_line_fixture", arguments);
  EXPECT_TRUE(result.started);
  lines->clear();
  if (!result.started) return ~0u;
  for (std::string_view line :
       SplitTextViews(result.output, "\r\n", SplitKeepWhitespace, SplitNonEmptyPieces)) {
    lines->emplace_back(line);
  }
  // The program line carries the fixture's own path; only its end matters.
  if (!lines->empty() && lines->front().ends_with("command_line_fixture.exe")) {
    lines->front() = "program=<fixture>";
  }
  return result.exit_code;
}

TEST(CommandLineProcessTest, ChildParsesItsRealCommandLine) {
  std::vector<std::string> lines;
  const DWORD exit_code = RunFixture(
      L"b --Foo=Bar -x \"quoted arg\" /Y=1 --Wide=Caf\u00E9 --foo=last -- "
      L"--after",
      &lines);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_THAT(lines, ElementsAre("program=<fixture>",
                                 testing::EndsWith("command_line_fixture.exe"),
                                 "argv=--foo=Bar", "argv=-x", "argv=/y=1",
                                 "argv=--wide=Caf\xC3\xA9", "argv=--foo=last",
                                 "argv=b", "argv=quoted arg", "argv=--",
                                 "argv=--after", "switch=foo=last",
                                 "switch=wide=Caf\xC3\xA9", "switch=x=",
                                 "switch=y=1", "argument=b",
                                 "argument=quoted arg", "argument=--",
                                 "argument=--after", "first-argument-index=6",
                                 "has-foo=1 foo-ascii=last", "init-again=0"));
}

TEST(CommandLineProcessTest, ChildTakesTheRestAsOneArgument) {
  std::vector<std::string> lines;
  const DWORD exit_code = RunFixture(
      L"dropped --x --single-argument  some words \"quoted\" --y", &lines);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_THAT(lines, ElementsAre("program=<fixture>",
                                 testing::EndsWith("command_line_fixture.exe"),
                                 "argv=--x",
                                 "argv= some words \"quoted\" --y",
                                 "switch=x=",
                                 "argument= some words \"quoted\" --y",
                                 "first-argument-index=2",
                                 "has-foo=0 foo-ascii=", "init-again=0"));
}

}  // namespace
}  // namespace base
