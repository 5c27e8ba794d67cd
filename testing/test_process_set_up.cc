// For test executables of code that does not use the foundation library.
#include "testing/test_process_set_up.h"

namespace testing_support {

void SetUpTestProcess() {}

}  // namespace testing_support
