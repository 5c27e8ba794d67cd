// The features of the library.
#ifndef BASE_FEATURES_H_
#define BASE_FEATURES_H_

#include "base/feature_list.h"

namespace base {

// Whether a report of a path that must never run stops the process (on by
// default; read only once a feature list is installed).
extern Feature kNotReachedIsFatal;

}  // namespace base

#endif  // BASE_FEATURES_H_
