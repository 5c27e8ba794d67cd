// Crashes at once with an access violation. The test that runs it expects a
// failure: under the test runner's Wine settings a crash must never exit 0.
#include <cstdio>

int main() {
  std::fputs("crash_fixture: about to crash\n", stderr);
  volatile int* volatile target = nullptr;
  *target = 1;
  return 0;
}
