// Starts, builds the process command line from the system's and prints what
// it parsed, one item per line in UTF-8:
//   program=<program>
//   argv=<each argv entry, in order>
//   switch=<name>=<value>          (every switch, names in order)
//   argument=<each plain argument>
//   first-argument-index=<n>
//   has-foo=<0|1> foo-ascii=<GetSwitchValueAscii("foo")>
//   init-again=<0|1>               (what a second InitCurrent returned)
// Exits 0 when the first InitCurrent succeeded, 1 otherwise.
#include <cstdio>
#include <string>

#include "base/command_line.h"
#include "base/strings/utf_string_conversions.h"

namespace {

void PrintLine(const char* label, const std::string& text) {
  std::printf("%s=%s\n", label, text.c_str());
}

}  // namespace

int main() {
  const bool first = base::CommandLine::InitCurrent();
  const bool again = base::CommandLine::InitCurrent();
  const base::CommandLine* command_line = base::CommandLine::Current();
  if (!first || command_line == nullptr) return 1;

  PrintLine("program", base::ConvertUtf16ToUtf8(command_line->GetProgram()));
  for (const std::u16string& entry : command_line->argv()) {
    PrintLine("argv", base::ConvertUtf16ToUtf8(entry));
  }
  for (const auto& [name, value] : command_line->switch_values()) {
    PrintLine("switch", name + "=" + base::ConvertUtf16ToUtf8(value));
  }
  for (const std::u16string& argument : command_line->GetArguments()) {
    PrintLine("argument", base::ConvertUtf16ToUtf8(argument));
  }
  std::printf("first-argument-index=%llu\n",
              static_cast<unsigned long long>(
                  command_line->first_argument_index()));
  std::printf("has-foo=%d foo-ascii=%s\n", command_line->HasSwitch("foo"),
              command_line->GetSwitchValueAscii("foo").c_str());
  std::printf("init-again=%d\n", again);
  std::fflush(stdout);
  return 0;
}
