// Feature and FeatureList: named on/off switches with a default state, and
// the process-wide list of overrides that answers whether a feature is on.
//
//   if (FeatureList::Current() &&
//       FeatureList::IsFeatureEnabled(kNotReachedIsFatal)) ...
//
// A Feature is a static, constant-initialised record; its cache word is
// written by lookups. No list is installed in this process, so Current()
// answers null and every feature reads its default state. Any thread may
// ask.
#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <cstdint>

namespace base {

struct Feature {
  // The feature's name.
  const char* name;
  // 1 enabled by default, 0 disabled by default.
  int32_t default_state;
  // Bits 0-15: the cache tag of the list that filled it; bits 24-31: the
  // override state found. 0 at start.
  uint32_t cached_state;
};

class FeatureList {
 public:
  // The installed list, or null.
  static FeatureList* Current();

  // Whether `feature` is on.
  static bool IsFeatureEnabled(const Feature& feature);
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
