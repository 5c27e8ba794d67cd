// A target for the driver's own tests: it traps on every input of exactly
// 13 bytes, which the mutations reach within a few hundred runs, so that a
// test can see the driver report the seed and run of a crash.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)data;
  if (size == 13) __builtin_trap();
  return 0;
}
