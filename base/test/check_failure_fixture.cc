// A program whose only work is a check that fails: the test that runs it
// expects the failure text on standard error and the trap's exit code.
#include "base/check.h"
#include "base/logging.h"

int main(int argc, char** /*argv*/) {
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_STANDARD_ERROR;
  base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
  CHECK(argc > 5) << "the fixture stops here";
  return 0;
}
