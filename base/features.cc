/*
 * Defines both features as constant-initialised objects, so neither needs startup code.
 */
#include "base/features.h"

namespace base {

constinit Feature kNotReachedIsFatal = {"NotReachedIsFatal", 1, 0};
constinit Feature kUseBoringSSLForRandBytes = {"UseBoringSSLForRandBytes", 0, 0};

}  // namespace base
