// A target for the driver's watchdog: it never returns from an input of
// exactly 7 bytes, which the mutations reach within a few hundred runs, so
// that a test can see the driver report the seed and run of a hang and end.
#include <windows.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)data;
  if (size == 7) ::Sleep(INFINITE);
  return 0;
}
