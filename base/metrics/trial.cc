/*
 * Settles a trial's group and passes activation on to the registry; both public operations
 * finalise first, so neither works with an unsettled group name.
 */
#include "base/metrics/trial.h"

#include <cstdio>

#include "base/metrics/trial_registry.h"

namespace base {

Trial::Trial(std::string_view trial_name, std::string_view default_group_name, bool overridden)
    : trial_name_(trial_name), default_group_name_(default_group_name), overridden_(overridden) {}

Trial::~Trial() = default;

void Trial::MarkActive() {
  FinalizeGroupChoice();
  // For an unregistered trial the call ends with the group settled and no activation recorded.
  if (registered_) TrialRegistry::ReportGroupChosen(this);
}

Trial::Snapshot Trial::TakeSnapshot() {
  FinalizeGroupChoice();
  return Snapshot{trial_name_, group_name_, overridden_};
}

void Trial::FinalizeGroupChoice() {
  if (group_ != kNotFinalized) return;
  group_ = kDefaultGroupNumber;
  if (!default_group_name_.empty()) {
    group_name_ = default_group_name_;
    return;
  }
  char number[16];
  std::snprintf(number, sizeof(number), "%d", group_);
  group_name_ = number;
}

}  // namespace base
