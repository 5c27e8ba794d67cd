#include "base/features.h"

namespace base {

Feature kNotReachedIsFatal = {"NotReachedIsFatal", 1, 0};
Feature kUseBoringSSLForRandBytes = {"UseBoringSSLForRandBytes", 0, 0};

}  // namespace base
