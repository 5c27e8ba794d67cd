// Trial: a named field trial, an experiment with one chosen group.
//
//   Trial* trial = TrialRegistry::CreateTrial("Study", "Group", false);
//   trial->MarkActive();   // the group is now reported as chosen
//
// Every trial of this library is created by its registry (trial_registry.h)
// with a forced group: creation finalises the group choice at once (group 0,
// named after the default group), so no random assignment ever takes place.
// A trial becomes active once, when a feature tied to it is first read or
// when its trial-list entry asks for it.
//
// Reference counted with a plain count; the registry holds one reference per
// registered trial and changes counts only under its lock. The activated
// flag is guarded by the registry's lock too. The other fields are written
// at creation, under the registry's lock, and only read afterwards.
#ifndef BASE_METRICS_TRIAL_H_
#define BASE_METRICS_TRIAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/memory/ref_counted.h"

namespace base {

class TrialRegistry;

class Trial : public RefCounted<Trial> {
 public:
  // The group before the choice is finalised.
  static constexpr int32_t kNotFinalized = -1;
  // The number of the default group, the only group a trial here has.
  static constexpr int32_t kDefaultGroupNumber = 0;
  // The total probability of every trial created here.
  static constexpr int32_t kTotalProbability = 100;

  // What a trial's persisted entry records.
  struct Snapshot {
    std::string trial_name;
    std::string group_name;
    bool overridden = false;
  };

  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

  // Finalises the group choice and, for a registered trial, reports the
  // group as chosen (TrialRegistry::ReportGroupChosen). Any thread.
  void MarkActive();

  // The trial's state with its group choice finalised.
  Snapshot TakeSnapshot();

  const std::string& trial_name() const { return trial_name_; }
  const std::string& default_group_name() const { return default_group_name_; }
  int32_t total_probability() const { return total_probability_; }
  // kNotFinalized until the choice is finalised, then kDefaultGroupNumber.
  int32_t group() const { return group_; }
  // Empty until the choice is finalised.
  const std::string& group_name() const { return group_name_; }
  bool forced() const { return forced_; }
  bool overridden() const { return overridden_; }
  bool registered() const { return registered_; }
  // The reference of the trial's entry in a persistent allocator, 0 when
  // none.
  uint32_t persisted_reference() const { return persisted_reference_; }

 protected:
  friend class RefCounted<Trial>;
  friend struct DefaultRefCountedTraits<Trial>;
  virtual ~Trial();

 private:
  friend class TrialRegistry;

  Trial(std::string_view trial_name, std::string_view default_group_name, bool overridden);

  // Once: group 0 and the default group's name ("0" when that is empty).
  void FinalizeGroupChoice();

  const std::string trial_name_;
  const int32_t total_probability_ = kTotalProbability;
  const std::string default_group_name_;
  int32_t group_ = kNotFinalized;
  std::string group_name_;
  bool forced_ = false;
  const bool overridden_;
  // Guarded by the registry's lock.
  bool activated_ = false;
  bool registered_ = false;
  uint32_t persisted_reference_ = 0;
};

}  // namespace base

#endif  // BASE_METRICS_TRIAL_H_
