// A program whose only work is a check that fails: the test that runs it
// expects the failure text on standard error and the trap's exit code.
#include "base/check.h"

int main(int argc, char** /*argv*/) {
  CHECK(argc > 5) << "the fixture stops here";
  return 0;
}
