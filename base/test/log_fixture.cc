// Writes log lines as its command line asks, so that a test can see what
// reaches standard error, the debugger output and the log file.
//
//   log_fixture [switches] action...
//
// Switches:
//   --no-init               leave logging as it is before initialisation
//   --destinations=N        destination bits to initialise with (default 4)
//   --log-file=PATH         the log file path
//   --delete-old            delete an existing log file before opening it
//   --file-handle=PATH      open PATH here and hand logging the handle
//   --second-log-file=PATH  the log file that "reinit" switches to
//   --v=N, --vmodule=...    read by logging itself
// Actions, in order:
//   info, warning, error    a line "<action> at <line>" of that severity
//   verbose1 ... verbose3   the same through VLOG(n)
//   plog                    PLOG(ERROR) "plog at <line>" with last error 5
//   fatal                   LOG(FATAL) "fatal at <line>"; the process stops
//   prefixes                16 INFO lines "items=PTSC", one per combination
//                           of the prefix items (process id, thread id,
//                           timestamp, tick count; 1 = on)
//   threads                 8 threads released together write 50 ERROR
//                           lines each: "thread <t> line <i>"
//   reinit                  initialises again with --second-log-file
// Prints "init=<0|1>" with what initialisation returned, and "after" once
// every action has run. Exits 0, or 3 on an unknown action.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/wide_chars.h"
#include "base/synchronization/waitable_event.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 50;

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::u16string SwitchPath(const base::CommandLine& command_line, const char* name) {
  const auto it = command_line.switch_values().find(name);
  return it == command_line.switch_values().end() ? std::u16string() : it->second;
}

base::LogSettings SettingsFrom(const base::CommandLine& command_line) {
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_STANDARD_ERROR;
  if (command_line.HasSwitch("destinations")) {
    int32_t destinations = 0;
    base::ParseInt32(command_line.GetSwitchValueAscii("destinations"), &destinations);
    settings.destinations = static_cast<uint32_t>(destinations);
  }
  settings.log_file_path = SwitchPath(command_line, "log-file");
  settings.delete_old = command_line.HasSwitch("delete-old") ? base::DELETE_OLD_LOG_FILE
                                                             : base::APPEND_TO_OLD_LOG_FILE;
  const std::u16string handle_path = SwitchPath(command_line, "file-handle");
  if (!handle_path.empty()) {
    settings.file_handle = ::CreateFileW(base::AsWideChars(handle_path.c_str()),
                                         FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return settings;
}

void WritePrefixCombinations() {
  for (int mask = 0; mask < 16; ++mask) {
    const bool pid = mask & 8;
    const bool tid = mask & 4;
    const bool time = mask & 2;
    const bool tick = mask & 1;
    base::SetLogPrefixItems(pid, tid, time, tick);
    LOG(INFO) << "items=" << pid << tid << time << tick;
  }
}

void WriteFromThreads() {
  base::WaitableEvent start(base::WaitableEventResetPolicy::kManual,
                            base::WaitableEventInitialState::kNotSignaled);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&start, t] {
      start.Wait();
      for (int i = 0; i < kLinesPerThread; ++i) {
        LOG(ERROR) << "thread " << t << " line " << i;
      }
    });
  }
  start.Signal();
  for (std::thread& thread : threads) thread.join();
}

// Runs one action; false for an unknown one.
bool Run(const std::string& action, const base::CommandLine& command_line) {
  if (action == "info") {
    LOG(INFO) << "info at " << __LINE__;
  } else if (action == "warning") {
    LOG(WARNING) << "warning at " << __LINE__;
  } else if (action == "error") {
    LOG(ERROR) << "error at " << __LINE__;
  } else if (action == "verbose1") {
    VLOG(1) << "verbose1 at " << __LINE__;
  } else if (action == "verbose2") {
    VLOG(2) << "verbose2 at " << __LINE__;
  } else if (action == "verbose3") {
    VLOG(3) << "verbose3 at " << __LINE__;
  } else if (action == "plog") {
    ::SetLastError(ERROR_ACCESS_DENIED);
    PLOG(ERROR) << "plog at " << __LINE__;
  } else if (action == "fatal") {
    LOG(FATAL) << "fatal at " << __LINE__;
  } else if (action == "prefixes") {
    WritePrefixCombinations();
  } else if (action == "threads") {
    WriteFromThreads();
  } else if (action == "reinit") {
    base::LogSettings settings = SettingsFrom(command_line);
    settings.log_file_path = SwitchPath(command_line, "second-log-file");
    Print("init=" + std::to_string(base::BaseInitLoggingImpl_built_with_NDEBUG(settings)) +
          "\n");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  base::CommandLine::InitCurrent();
  const base::CommandLine& command_line = *base::CommandLine::Current();
  if (!command_line.HasSwitch("no-init")) {
    const bool opened = base::BaseInitLoggingImpl_built_with_NDEBUG(SettingsFrom(command_line));
    Print("init=" + std::to_string(opened) + "\n");
  }
  for (const std::u16string& argument : command_line.GetArguments()) {
    if (!Run(base::ConvertUtf16ToUtf8(argument), command_line)) return 3;
  }
  Print("after\n");
  return 0;
}
