#include "base/feature_list.h"

namespace base {

FeatureList* FeatureList::Current() { return nullptr; }

bool FeatureList::IsFeatureEnabled(const Feature& feature) {
  return feature.default_state == 1;
}

}  // namespace base
