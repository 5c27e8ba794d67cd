// The main of every unit-test executable.
#include <windows.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_process_set_up.h"

int main(int argc, char** argv) {
  // A failing test must never wait on an error dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  testing_support::SetUpTestProcess();
  testing::InitGoogleMock(&argc, argv);
  // Death tests start the test executable again as a child, which works on
  // Windows without forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
