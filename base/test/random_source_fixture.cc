// Draws random bytes and tells where they came from. With "boringssl" it
// first turns the feature "UseBoringSSLForRandBytes" on and configures the
// source, as installing a feature list with that feature enabled does.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/features.h"
#include "base/rand_util.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "boringssl") == 0) {
    // No feature list is installed here, so the feature reads its default.
    base::kUseBoringSSLForRandBytes.default_state = 1;
    base::ConfigureRandomSource();
  }
  unsigned char bytes[32] = {};
  base::FillRandomBytes(bytes, sizeof(bytes));
  int nonzero = 0;
  for (unsigned char byte : bytes) nonzero += byte != 0;
  std::printf("filled: %s\n", nonzero > 0 ? "yes" : "no");
  std::printf("bcryptprimitives loaded: %s\n",
              ::GetModuleHandleW(L"bcryptprimitives.dll") ? "yes" : "no");
  return 0;
}
