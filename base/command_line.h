// CommandLine: the process's command line split into a program, switches
// (name and value) and plain arguments.
//
// The library keeps one process-wide instance, made from the operating
// system's command line by CommandLine::InitCurrent and never destroyed;
// after that it is only read, from any thread, without a lock.
//
// Grammar. The text is split into items by the system's CommandLineToArgvW.
// The first item is the program. Each later item is trimmed of Unicode
// whitespace; an item that starts with a switch prefix ("--", "-", "/", tried
// in that order) and has more after it is a switch: its name runs to the
// first "=", its value is everything after that "=". Names are stored
// lower-cased (A to Z only), without prefix, as UTF-8; the last occurrence
// of a name gives its value. "--" ends switch parsing and is itself kept as
// a plain argument. Everything else is a plain argument.
//
// In text given to ParseFromString, the switch "--single-argument" takes the
// rest of the line, unchanged, as one plain argument: everything after the
// switch and the one character that follows it. Plain arguments given
// before it are dropped, switches before it stay.
//
// argv() always reads: the program, then every switch in its normalised
// form (lower-cased, "--" in front of a name given without prefix, "=value"
// when the value is not empty) in the order given, then the plain arguments
// in the order given.
//
// A CommandLine object itself is not synchronised: it is filled by one
// thread and may then be read by any.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/wide_path.h"

namespace base {

class CommandLine {
 public:
  // Switch names to values, names ordered bytewise.
  using SwitchMap = std::map<std::string, std::u16string, std::less<>>;

  // The system function that splits a command-line text into items.
  using ArgvSplitFunction = wchar_t** (*)(const wchar_t* text, int* count);

  // The library in which the splitter is looked up first.
  static constexpr const wchar_t* kSplitterLibrary =
      L"api-ms-win-downlevel-shell32-l1-1-0.dll";

  // The empty command line: an empty program, no switches, no arguments.
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Creates the process-wide instance from GetCommandLineW and returns
  // true; when it exists already, changes nothing and returns false. Not
  // meant to race with readers: the library entry calls it once, before any
  // reader. A null command line from the system stops the process.
  static bool InitCurrent();
  // The same; the arguments play no part on this platform.
  static bool InitCurrent(int argc, const char* const* argv);
  // The process-wide instance, null before InitCurrent.
  static CommandLine* Current();
  static bool IsCurrentInitialized();

  // Whether the switch named exactly `name` (lower case, no prefix) was
  // given. The lookup does not lower-case.
  bool HasSwitch(const char* name) const;
  // The switch's value in UTF-8 when it is ASCII; empty when the switch is
  // absent, its value is empty, or the value holds a unit of 0x80 or more.
  std::string GetSwitchValueAscii(std::string_view name) const;

  // Parses a whole command-line text, replacing the contents; text that is
  // empty after trimming leaves the command line unchanged.
  void ParseFromString(std::u16string_view text);
  // The same, with the splitter looked up in `splitter_library` first (the
  // shell32 import when that library does not load); for tests.
  void ParseFromStringUsingLibrary(std::u16string_view text,
                                   const wchar_t* splitter_library);
  // Replaces the contents with `items`, the first of which is the program.
  void LoadItems(const std::vector<std::u16string>& items);
  // Stores the program, trimmed of Unicode whitespace.
  void StoreProgram(const WidePath& program);
  // Parses the items after the program.
  void ParseItems(std::span<const std::u16string> items);
  // Records one switch given as its text with prefix, before any "=".
  void AddSwitch(std::string_view switch_text, std::u16string_view value);
  // Appends a plain argument.
  void AddArgument(std::u16string_view argument);
  // The single-argument rule for the item `item_index` of the parsed text
  // (0 is the program) whose switch text is `switch_text`.
  void TakeRestAsArgument(std::u16string_view switch_text, size_t item_index);

  const std::vector<std::u16string>& argv() const { return argv_; }
  const SwitchMap& switch_values() const { return switch_values_; }
  uint64_t first_argument_index() const { return first_argument_index_; }
  const std::u16string& GetProgram() const { return argv_[0]; }
  // The plain arguments, in order.
  std::vector<std::u16string> GetArguments() const;

 private:
  // Whether an occurrence of the single-argument switch text at `position`
  // of the raw text begins the item `item_index`, as the splitter sees it.
  bool BeginsItem(size_t position, size_t item_index) const;

  // The trimmed text being parsed; empty except while ParseFromString runs.
  std::u16string_view raw_text_;
  std::vector<std::u16string> argv_;
  SwitchMap switch_values_;
  // Index in argv_ of the first plain argument.
  uint64_t first_argument_index_ = 1;
  // The splitter that made the items of raw_text_; null outside parsing.
  ArgvSplitFunction splitter_ = nullptr;
};

// The length of the first switch prefix ("--", "-", "/") that `text` starts
// with, else 0.
size_t SwitchPrefixLength(std::u16string_view text);

// Splits a trimmed item into switch text (with its prefix, up to the first
// "=") and value (after that "="). False, with both outputs empty, when the
// item has no prefix or is nothing but one.
bool SplitSwitch(std::u16string_view argument, std::u16string_view* switch_text,
                 std::u16string_view* value);

// Whether the name part of `switch_text` (after its prefix, up to any "=")
// equals `key`, unit by unit and case-sensitively.
bool SwitchNameEquals(std::u16string_view switch_text, std::u16string_view key);

// Whether "/" counts as a switch prefix; true by default, and nothing in the
// library changes it.
void SetSlashSwitchPrefixEnabled(bool enabled);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
