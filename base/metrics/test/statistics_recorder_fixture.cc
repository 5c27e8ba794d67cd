// Exercises the statistics recorder in a fresh process, where no histogram
// exists yet.
//
//   statistics_recorder_fixture <scenario> [--v=N]
//
// Logging goes to standard error and reads "--v" and "--vmodule".
// Scenarios:
//   find-first   prints "exists-before=<0|1>", "found=<0|1>",
//                "exists-after-find=<0|1>" and, after registering one
//                histogram, "exists-after-register=<0|1>"
//   exit-dump    with an at-exit manager: records 1, 2, 2 into
//                "Fixture.Exit" (linear 1..3, 4 buckets), prints
//                "callbacks=<n>" (the manager's waiting callbacks), destroys
//                the manager and prints "after-exit"
//   no-manager   without an at-exit manager: records into
//                "Fixture.NoManager" and prints "recorded"
// Exits 0, or 2 on an unknown scenario.
#include <cstdio>
#include <memory>
#include <string>

#include "base/at_exit_manager.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/statistics_recorder.h"

namespace {

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

int main() {
  base::CommandLine::InitCurrent();
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_STANDARD_ERROR;
  base::BaseInitLoggingImpl_built_with_NDEBUG(settings);

  const base::CommandLine* command_line = base::CommandLine::Current();
  const std::vector<std::u16string> arguments = command_line->GetArguments();
  const std::u16string scenario = arguments.empty() ? u"" : arguments[0];

  if (scenario == u"find-first") {
    Print("exists-before=" + Flag(base::StatisticsRecorder::ExistsForTesting()));
    Print("found=" + Flag(base::StatisticsRecorder::FindHistogram("Fixture.Find") != nullptr));
    Print("exists-after-find=" + Flag(base::StatisticsRecorder::ExistsForTesting()));
    base::Histogram::GetOrCreate("Fixture.Find", 1, 100, 10, 0);
    Print("exists-after-register=" + Flag(base::StatisticsRecorder::ExistsForTesting()));
    return 0;
  }
  if (scenario == u"exit-dump") {
    {
      base::AtExitManager exit_manager;
      for (int32_t sample : {1, 2, 2}) base::RecordExactLinearHistogram("Fixture.Exit", sample, 3);
      Print("callbacks=" + std::to_string(base::AtExitManager::CallbackCountForTesting()));
    }
    Print("after-exit");
    return 0;
  }
  if (scenario == u"no-manager") {
    base::RecordExactLinearHistogram("Fixture.NoManager", 1, 3);
    Print("recorded");
    return 0;
  }
  return 2;
}
