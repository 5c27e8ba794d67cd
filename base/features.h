// The features of the library.
#ifndef BASE_FEATURES_H_
#define BASE_FEATURES_H_

#include "base/feature_list.h"

namespace base {

// Whether a report of a path that must never run stops the process (on by
// default; read only once a feature list is installed).
extern Feature kNotReachedIsFatal;

// Whether random bytes come from BoringSSL's generator instead of the
// system's (off by default; read when the feature list is installed).
extern Feature kUseBoringSSLForRandBytes;

}  // namespace base

#endif  // BASE_FEATURES_H_
