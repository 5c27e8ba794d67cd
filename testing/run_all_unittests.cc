// The main of every unit-test executable.
#include <windows.h>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  // A failing test must never wait on an error dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  // Logging as the library entry sets it up: lines go to the debugger
  // output and standard error (where tests read them), with every prefix
  // item, and no log file is written beside the test executables.
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_DEBUGGER_OUTPUT | base::LOG_TO_STANDARD_ERROR;
  settings.delete_old = base::APPEND_TO_OLD_LOG_FILE;
  base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
  base::SetLogPrefixItems(true, true, true, true);

  testing::InitGoogleMock(&argc, argv);
  // Death tests start the test executable again as a child, which works on
  // Windows without forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
