/*
 * Parses a command line into a program name, switches and arguments, and holds the process-wide
 * instance. Text is trimmed, split into items by CommandLineToArgvW and then sorted item by item
 * into a lookup map and argv_. argv_ keeps a fixed layout: the program at 0, then the switches,
 * then the arguments from first_argument_index_ on. During a parse raw_text_ and splitter_ hold
 * the source text and the split function, because the single-argument switch takes the rest of the
 * line unsplit.
 */
#include "base/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/wide_chars.h"

namespace base {

namespace {

// Published once by InitCurrent, never changed or freed afterwards.
constinit std::atomic<CommandLine*> g_current_command_line{nullptr};

// Relaxed access is enough, as the flag guards no other data.
constinit std::atomic<bool> g_slash_prefix_enabled{true};

constexpr TrimPositions kTrimBothEnds = kTrimLeading | kTrimTrailing;

constexpr std::u16string_view kSingleArgumentSwitch = u"single-argument";

// The splitter for one parse, and the library it came from.
struct Splitter {
  // Stays null when the directly linked function is used, so there is then nothing to free.
  HMODULE library = nullptr;
  CommandLine::ArgvSplitFunction function = nullptr;
};

Splitter AcquireSplitter(const wchar_t* library_name) {
  Splitter splitter;
  // The search is limited to the system directory, so a file of the same name beside the program
  // is not picked up.
  splitter.library =
      ::LoadLibraryExW(library_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (splitter.library) {
    // A library without the export gives no splitter and so no items.
    splitter.function = reinterpret_cast<CommandLine::ArgvSplitFunction>(
        ::GetProcAddress(splitter.library, "CommandLineToArgvW"));
    return splitter;
  }
  // Reached only when the library could not be loaded.
  splitter.function = &::CommandLineToArgvW;
  return splitter;
}

// The items of `text` (NUL-terminated) as the splitter sees them; none
// without a splitter or when it fails.
std::vector<std::u16string> SplitWith(CommandLine::ArgvSplitFunction function,
                                      const char16_t* text) {
  std::vector<std::u16string> items;
  if (!function) return items;
  int count = 0;
  wchar_t** array = function(AsWideChars(text), &count);
  if (!array) return items;
  items.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  // Each item is copied, because the array is freed right after the loop.
  for (int i = 0; i < count; ++i) items.emplace_back(AsUtf16Chars(array[i]));
  ::LocalFree(array);
  return items;
}

}  // namespace

size_t SwitchPrefixLength(std::u16string_view text) {
  // Tested before the single dash, which would also match and leave one dash in the name.
  if (text.starts_with(u"--")) return 2;
  if (text.starts_with(u"-")) return 1;
  if (g_slash_prefix_enabled.load(std::memory_order_relaxed) &&
      text.starts_with(u"/")) {
    return 1;
  }
  return 0;
}

bool SplitSwitch(std::u16string_view argument, std::u16string_view* switch_text,
                 std::u16string_view* value) {
  *switch_text = {};
  *value = {};
  const size_t prefix = SwitchPrefixLength(argument);
  // A bare "-", "--" or "/" is no switch.
  if (prefix == 0 || prefix == argument.size()) return false;
  const size_t equals = argument.find(u'=');
  *switch_text = argument.substr(0, equals);
  // Only the first equals sign splits: "--a=b=c" gives "--a" and "b=c".
  if (equals != std::u16string_view::npos) *value = argument.substr(equals + 1);
  return true;
}

// The comparison is case-sensitive and ignores the prefix and anything from the equals sign on.
bool SwitchNameEquals(std::u16string_view switch_text,
                      std::u16string_view key) {
  const size_t prefix = SwitchPrefixLength(switch_text);
  if (prefix == 0 || prefix == switch_text.size()) return false;
  std::u16string_view name = switch_text.substr(prefix);
  name = name.substr(0, name.find(u'='));
  return name == key;
}

void SetSlashSwitchPrefixEnabled(bool enabled) {
  g_slash_prefix_enabled.store(enabled, std::memory_order_relaxed);
}

// Slot 0 exists from the start, so the program can be stored by index.
CommandLine::CommandLine() : argv_(1) {}

CommandLine::~CommandLine() = default;

bool CommandLine::InitCurrent() {
  if (g_current_command_line.load(std::memory_order_acquire)) return false;
  CommandLine* created = new CommandLine();
  CommandLine* expected = nullptr;
  // If another thread has published its object meanwhile, this one is deleted and the call returns
  // false.
  if (!g_current_command_line.compare_exchange_strong(
          expected, created, std::memory_order_acq_rel)) {
    delete created;
    return false;
  }
  const wchar_t* text = ::GetCommandLineW();
  CHECK(text != nullptr);
  created->ParseFromString(AsUtf16View(text));
  return true;
}

// The arguments are ignored; the text is read from the system as UTF-16 instead.
bool CommandLine::InitCurrent(int /*argc*/, const char* const* /*argv*/) {
  return InitCurrent();
}

CommandLine* CommandLine::Current() {
  return g_current_command_line.load(std::memory_order_acquire);
}

bool CommandLine::IsCurrentInitialized() { return Current() != nullptr; }

// Keys are stored in lower case without a prefix, so the name must be passed in that form: "foo",
// not "--foo".
bool CommandLine::HasSwitch(const char* name) const {
  return switch_values_.find(std::string_view(name)) != switch_values_.end();
}

// An empty result can mean an absent switch, an empty value or a value that is not ASCII;
// HasSwitch tells the first case apart.
std::string CommandLine::GetSwitchValueAscii(std::string_view name) const {
  const auto it = switch_values_.find(name);
  if (it == switch_values_.end() || !IsAsciiText(it->second)) return {};
  return ConvertUtf16ToUtf8(it->second);
}

void CommandLine::ParseFromString(std::u16string_view text) {
  ParseFromStringUsingLibrary(text, kSplitterLibrary);
}

void CommandLine::ParseFromStringUsingLibrary(std::u16string_view text,
                                              const wchar_t* splitter_library) {
  const std::u16string_view trimmed = TrimUnicodeWhitespace(text, kTrimBothEnds);
  // Blank text leaves the object as it was. CommandLineToArgvW would answer an empty string with
  // the path of the running program.
  if (trimmed.empty()) return;
  // The splitter reads up to a terminating NUL, which a view need not have.
  const std::u16string terminated(trimmed);
  raw_text_ = terminated;

  const Splitter splitter = AcquireSplitter(splitter_library);
  splitter_ = splitter.function;
  const std::vector<std::u16string> items =
      SplitWith(splitter.function, terminated.c_str());
  LoadItems(items);

  // Non-empty raw text tells ParseItems that its items came from text, so it must not outlast this
  // parse. The function pointer is dropped before its library is freed.
  raw_text_ = {};
  splitter_ = nullptr;
  if (splitter.library) ::FreeLibrary(splitter.library);
}

void CommandLine::LoadItems(const std::vector<std::u16string>& items) {
  // Discards the results of an earlier parse; with no arguments yet, index 1 is the end of argv_.
  argv_.assign(1, std::u16string());
  switch_values_.clear();
  first_argument_index_ = 1;
  // A failed split gives no items and so an empty program name.
  StoreProgram(items.empty() ? WidePath() : WidePath(items[0]));
  if (items.size() > 1) ParseItems(std::span(items).subspan(1));
}

void CommandLine::StoreProgram(const WidePath& program) {
  argv_[0] = std::u16string(TrimUnicodeWhitespace(program.value(), kTrimBothEnds));
}

void CommandLine::ParseItems(std::span<const std::u16string> items) {
  const bool from_text = !raw_text_.empty();
  bool parse_switches = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::u16string_view argument =
        TrimUnicodeWhitespace(items[i], kTrimBothEnds);
    // Everything after "--" is an argument, even if it starts with a dash. The "--" itself is kept
    // as an argument too.
    if (argument == u"--") parse_switches = false;

    std::u16string_view switch_text;
    std::u16string_view value;
    if (parse_switches && SplitSwitch(argument, &switch_text, &value)) {
      if (from_text && SwitchNameEquals(switch_text, kSingleArgumentSwitch)) {
        // The program is item 0 of the text, these items start at 1.
        TakeRestAsArgument(switch_text, i + 1);
        // The rest of the text has been taken whole, so the remaining items must not be added
        // again.
        return;
      }
      AddSwitch(ConvertUtf16ToUtf8(switch_text), value);
    } else {
      AddArgument(argument);
    }
  }
}

// Adds a switch to the map and to argv_. After "app.exe a --X=1", argv_ is "app.exe", "--x=1",
// "a", and the map holds "x" with value "1". The name is lowered, the value keeps its case.
void CommandLine::AddSwitch(std::string_view switch_text,
                            std::u16string_view value) {
  const std::string lowered = LowerAscii(switch_text);
  std::u16string normalised = ConvertUtf8ToUtf16(lowered);
  const size_t prefix = SwitchPrefixLength(normalised);
  // A repeated switch overwrites the earlier value in the map, while argv_ keeps both.
  switch_values_.insert_or_assign(lowered.substr(prefix), std::u16string(value));

  // A name given without a prefix gets one, so that it still reads as a switch in argv_.
  if (prefix == 0) normalised.insert(0, u"--");
  if (!value.empty()) {
    normalised.push_back(u'=');
    normalised.append(value);
  }
  // The index may equal the size, which inserts at the end, but must not exceed it.
  CHECK(first_argument_index_ < argv_.size() + 1 &&
        first_argument_index_ != UINT64_MAX);
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(first_argument_index_),
               std::move(normalised));
  // Keeps the index on the first argument, which the insertion has moved up by one.
  ++first_argument_index_;
}

void CommandLine::AddArgument(std::u16string_view argument) {
  argv_.emplace_back(argument);
}

bool CommandLine::BeginsItem(size_t position, size_t item_index) const {
  if (!splitter_ || position == 0) return false;
  // Split the text before the occurrence with a marker item appended: the
  // occurrence begins item `item_index` exactly when the marker comes out as
  // that item on its own, not joined to an earlier item or quoted text.
  std::u16string probe(raw_text_.substr(0, position));
  probe.push_back(u'X');
  const std::vector<std::u16string> items = SplitWith(splitter_, probe.c_str());
  // In "app.exe --foo --single-argument x" the switch is at position 14, so the probe is "app.exe
  // --foo X". It splits into three items ending in "X", which matches item index 2. Inside an open
  // quote the marker would join the quoted text and fail the test.
  return items.size() == item_index + 1 && items.back() == u"X";
}

void CommandLine::TakeRestAsArgument(std::u16string_view switch_text,
                                     size_t item_index) {
  // Drops the arguments collected before the switch but keeps the program and the earlier
  // switches.
  argv_.resize(static_cast<size_t>(first_argument_index_));

  // The switch as typed, where its own item begins: never inside the
  // program path or an earlier item that happens to contain the same text.
  size_t start = std::u16string_view::npos;
  for (size_t at = raw_text_.find(switch_text); at != std::u16string_view::npos;
       at = raw_text_.find(switch_text, at + 1)) {
    if (BeginsItem(at, item_index)) {
      // Past the switch and the separator that follows it.
      start = at + switch_text.size() + 1;
      break;
    }
  }
  // When the switch ends the text, start is one past its size and no argument is added.
  if (start == std::u16string_view::npos || start >= raw_text_.size()) return;
  AddArgument(raw_text_.substr(start));
}

// Returns copies of the arguments alone, without the program and the switches.
std::vector<std::u16string> CommandLine::GetArguments() const {
  return std::vector<std::u16string>(
      argv_.begin() + static_cast<ptrdiff_t>(first_argument_index_), argv_.end());
}

}  // namespace base
