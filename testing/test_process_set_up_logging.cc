// For test executables of code that logs through the foundation library:
// logging as the library entry sets it up. Lines go to the debugger output
// and standard error (where tests read them) with every prefix item, and no
// log file is written beside the test executables.
#include "base/logging.h"
#include "testing/test_process_set_up.h"

namespace testing_support {

void SetUpTestProcess() {
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_DEBUGGER_OUTPUT | base::LOG_TO_STANDARD_ERROR;
  settings.delete_old = base::APPEND_TO_OLD_LOG_FILE;
  base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
  base::SetLogPrefixItems(true, true, true, true);
}

}  // namespace testing_support
