// Feature and FeatureList: named on/off switches with a default state, and
// the process-wide list of overrides that answers whether a feature is on.
//
//   if (FeatureList::Current() &&
//       FeatureList::IsFeatureEnabled(kNotReachedIsFatal)) ...
//
// A Feature is a static, constant-initialised record that carries the cache
// of its last answer. The list is installed once per process, from the
// values of the "enable-features" and "disable-features" switches, by
// FeatureList::InitFromSwitches; from then on it is never changed, and any
// thread may ask it without a lock.
//
// Disable list: names separated by ",", each optionally followed by "<" and
// the name of a trial that the feature is tied to. Enable list: entries
// separated by ",", each
//   name [ "<" study ] [ "." group ] [ ":" parameters ]
// with every part trimmed of ASCII whitespace. An entry with parameters
// creates the trial `study` (default "Study" + name) forced to `group`
// (default "Group" + name) and gives the group the parameters (see
// base/metrics/trial_param_table.h for their form); a group without
// parameters is ignored. A second ":", a second "." before the ":", a
// second "<" before the ".", or an empty name makes the entry malformed, and
// one malformed entry drops the whole enable list (the disable list still
// applies). In either list a name starting with "*" keeps the feature's
// default state while still tying it to the trial. The first mention of a
// name decides, and the disable list is applied first, so a feature in both
// lists is off. Reading a feature tied to a trial activates that trial, once
// per list.
//
// Reading a feature before a list is installed answers its default state
// and is recorded: the next installation then stops the process, naming the
// feature in the crash key "FeatureList-feature-accessed-too-early".
#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator/guarded_ptr.h"

namespace base {

class Trial;
class TrialRegistry;

struct Feature {
  // The feature's name.
  const char* name;
  // 1 enabled by default, 0 disabled by default.
  int32_t default_state;
  // Bits 0-15: the cache tag of the list that filled it; bits 24-31: the
  // override state found. 0 at start. Written by lookups on any thread;
  // racing writers store the same value.
  mutable std::atomic<uint32_t> cached_state;
};

enum FeatureOverrideState : int32_t {
  kOverrideUseDefault = 0,
  kOverrideDisableFeature = 1,
  kOverrideEnableFeature = 2,
};

// One entry of a list's override table.
struct FeatureOverride {
  std::string name;
  FeatureOverrideState state = kOverrideUseDefault;
  // The trial the feature is tied to; null when none was named or the named
  // trial did not exist.
  GuardedPtr<Trial> trial;
};

class FeatureList {
 public:
  // An empty list with a cache tag of its own.
  FeatureList();
  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;
  ~FeatureList();

  // Whether `feature` is on, as the installed list says; its default state
  // when no list is installed (the read is then recorded as too early).
  static bool IsFeatureEnabled(const Feature& feature);

  // The installed list, or null.
  static FeatureList* Current();

  // Builds a list from the two switch values, with the trials and
  // parameters the enable list asks for, and installs it. True when no list
  // was installed before. A list made from switches is never replaced: a
  // second call changes nothing and returns false. Stops the process when a
  // feature was read before.
  static bool InitFromSwitches(std::string_view enable_features, std::string_view disable_features);

  // Installs `list` in place of the installed one (which is destroyed), ties
  // it to the current TrialRegistry, stops the process when a feature was
  // read too early, and fixes the random-byte source from
  // "UseBoringSSLForRandBytes". Not meant to race with readers.
  static void Install(std::unique_ptr<FeatureList> list);

  // The answer of this list, installed or not.
  bool IsEnabledInList(const Feature& feature) const;

  // Fills the override table from the two switch values and creates the
  // trials and parameters of the enable list in the current registry.
  void ApplySwitchLists(std::string_view enable_features, std::string_view disable_features);
  // Adds an override in `state` for each name of a ","-separated list.
  void AddOverridesFromList(std::string_view list, FeatureOverrideState state);
  // Adds an override unless the name has one; a leading "*" is dropped and
  // makes the state kOverrideUseDefault.
  void AddOverride(std::string_view name, FeatureOverrideState state, Trial* trial);
  // The override state for `feature`, from its cache when the cache was
  // filled by this list; a lookup activates the tied trial.
  FeatureOverrideState LookupOverrideState(const Feature& feature) const;
  // The override for `name`, or null.
  const FeatureOverride* FindOverride(std::string_view name) const;

  const std::vector<FeatureOverride>& overrides() const { return overrides_; }
  uint16_t cache_tag() const { return cache_tag_; }
  bool installed() const { return installed_; }
  bool from_switches() const { return from_switches_; }
  TrialRegistry* trial_registry() const { return trial_registry_; }

 private:
  // Inserts `entry` at its sorted place; false when the name has an entry.
  bool InsertOverrideIfAbsent(FeatureOverride entry);
  // Whether `feature` may be read through this list while it is not final.
  bool AllowsEarlyAccess(const Feature& feature) const;

  // Sorted by name, bytewise; one entry per name.
  std::vector<FeatureOverride> overrides_;
  GuardedPtr<TrialRegistry> trial_registry_;
  bool installed_ = false;
  bool from_switches_ = false;
  uint16_t cache_tag_;
  // Sorted. Nothing fills it, so every read through an installed list is
  // allowed.
  std::vector<std::string> early_access_names_;
};

// One enable-list entry, read.
struct EnableEntry {
  std::string name;
  std::string study;
  std::string group;
  std::string params;
};

// Reads one enable-list entry; false when it is malformed.
bool ParseEnableEntry(std::string_view entry, EnableEntry* out);

// Splits `text` at `separator` into at most two trimmed pieces: the first
// piece and the second (empty when there is none). False when the separator
// occurs more than once.
bool SplitOnce(std::string_view text, char separator, std::string_view* first,
               std::string_view* second);

// Writes the crash keys naming a feature that was read too early, then
// stops the process.
[[noreturn]] void ReportEarlyFeatureAccess(const Feature& feature, bool allow_list);

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
