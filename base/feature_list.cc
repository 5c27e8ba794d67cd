/*
 * Builds the override table from the two switch values and answers feature reads from it.
 * InitFromSwitches parses both values into a fresh list and Install publishes it through an atomic
 * pointer. A read then goes from the feature's cache word to a binary search of the sorted table,
 * and falls back to the default state. Reads made without a usable list are noted in
 * g_early_access, which is checked around each installation.
 */
#include "base/feature_list.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/metrics/trial.h"
#include "base/metrics/trial_param_table.h"
#include "base/metrics/trial_registry.h"
#include "base/rand_util.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

namespace {

// The first feature read while no usable list was installed.
struct EarlyAccessRecord {
  Lock lock;
  const Feature* feature GUARDED_BY(lock) = nullptr;
  // Whether a list with early-access names was installed at the time.
  bool allow_list GUARDED_BY(lock) = false;
};

constinit EarlyAccessRecord g_early_access;

// Stored with release and loaded with acquire, so a reader that sees the pointer also sees the
// filled table.
constinit std::atomic<FeatureList*> g_installed_list{nullptr};

// The tag of the next list. A tag of 0 would match the cache word of every
// feature never read, so the counter skips it when it wraps.
constinit std::atomic<uint16_t> g_next_cache_tag{1};

uint16_t NextCacheTag() {
  uint16_t tag = 0;
  while (tag == 0) tag = g_next_cache_tag.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

// A cache word is the state shifted by 24 plus the tag: enabled (2) under tag 5 is 0x02000005.
constexpr uint32_t kCacheTagMask = 0xFFFF;
constexpr int kCachedStateShift = 24;

// Stops the process when a feature was read too early.
void ReportRecordedEarlyAccess() {
  AutoLock hold(g_early_access.lock);
  if (g_early_access.feature != nullptr) {
    ReportEarlyFeatureAccess(*g_early_access.feature, g_early_access.allow_list);
  }
}

}  // namespace

FeatureList::FeatureList() : cache_tag_(NextCacheTag()) {}

FeatureList::~FeatureList() = default;

bool FeatureList::IsFeatureEnabled(const Feature& feature) {
  const FeatureList* list = Current();
  if (list != nullptr && list->AllowsEarlyAccess(feature)) return list->IsEnabledInList(feature);
  {
    AutoLock hold(g_early_access.lock);
    if (g_early_access.feature == nullptr) {
      g_early_access.feature = &feature;
      g_early_access.allow_list = list != nullptr && !list->early_access_names_.empty();
    }
  }
  return feature.default_state == 1;
}

FeatureList* FeatureList::Current() { return g_installed_list.load(std::memory_order_acquire); }

bool FeatureList::InitFromSwitches(std::string_view enable_features,
                                   std::string_view disable_features) {
  // Checked before anything is replaced. Install checks again, which catches reads made in
  // between.
  ReportRecordedEarlyAccess();
  bool replaced = false;
  if (FeatureList* installed = Current()) {
    if (installed->from_switches_) return false;
    // Cleared before the delete, so Current() does not hand out a list that is being destroyed.
    g_installed_list.store(nullptr, std::memory_order_release);
    delete installed;
    replaced = true;
  }
  auto list = std::make_unique<FeatureList>();
  list->ApplySwitchLists(enable_features, disable_features);
  Install(std::move(list));
  // Also false when a list that did not come from switches was replaced.
  return !replaced;
}

void FeatureList::Install(std::unique_ptr<FeatureList> list) {
  // Current() is null from here to the store below. A read in that gap is recorded and stops the
  // process at the check that follows.
  delete g_installed_list.exchange(nullptr, std::memory_order_acq_rel);
  list->trial_registry_ = TrialRegistry::Current();
  list->installed_ = true;
  FeatureList* published = list.release();
  g_installed_list.store(published, std::memory_order_release);
  ReportRecordedEarlyAccess();
  // The source is chosen by a feature, so this must follow the store; earlier, that read would
  // count as too early.
  if (published->early_access_names_.empty()) ConfigureRandomSource();
}

bool FeatureList::IsEnabledInList(const Feature& feature) const {
  const FeatureOverrideState state = LookupOverrideState(feature);
  if (state != kOverrideUseDefault) return state == kOverrideEnableFeature;
  return feature.default_state == 1;
}

void FeatureList::ApplySwitchLists(std::string_view enable_features,
                                   std::string_view disable_features) {
  std::vector<std::string> enable_list;
  std::vector<std::string> trial_list;
  std::vector<std::string> param_list;
  for (std::string_view text :
       SplitTextViews(enable_features, ",", SplitTrimWhitespace, SplitNonEmptyPieces)) {
    EnableEntry entry;
    if (!ParseEnableEntry(text, &entry)) {
      // Nothing has been applied yet, so clearing the three lists also drops the trials and
      // parameters of the entries before this one.
      enable_list.clear();
      trial_list.clear();
      param_list.clear();
      break;
    }
    // "Foo<T.G:k/v" becomes the trial text "T/G", the parameter text "T.G:k/v" and the override
    // text "Foo<T".
    if (!entry.params.empty()) {
      trial_list.push_back(entry.study + "/" + entry.group);
      param_list.push_back(entry.study + "." + entry.group + ":" + entry.params);
    }
    enable_list.push_back(entry.study.empty() ? entry.name : entry.name + "<" + entry.study);
  }
  if (TrialRegistry::Current() != nullptr) {
    // Malformed trial and parameter texts create nothing; the overrides
    // still apply.
    AssociateParamsFromList(JoinStrings(param_list, ","), UnescapeParamText);
    TrialRegistry::CreateTrialsFromList(JoinStrings(trial_list, "/"), false);
  }
  // Overrides come after the trials, because the study name is looked up as the override is added;
  // a trial made later would stay untied.
  AddOverridesFromList(disable_features, kOverrideDisableFeature);
  AddOverridesFromList(JoinStrings(enable_list, ","), kOverrideEnableFeature);
  from_switches_ = true;
}

void FeatureList::AddOverridesFromList(std::string_view list, FeatureOverrideState state) {
  for (std::string_view piece : SplitTextViews(list, ",", SplitTrimWhitespace, SplitNonEmptyPieces)) {
    // The name is not trimmed again here, so "Foo <T" in the disable list gives "Foo " with its
    // space, which does not match Foo. Enable entries arrive with their parts trimmed.
    const size_t study_start = piece.find('<');
    if (study_start == std::string_view::npos) {
      AddOverride(piece, state, nullptr);
      continue;
    }
    AddOverride(piece.substr(0, study_start), state,
                TrialRegistry::Find(piece.substr(study_start + 1)));
  }
}

void FeatureList::AddOverride(std::string_view name, FeatureOverrideState state, Trial* trial) {
  // The star replaces the state passed in. "*Foo" in the disable list takes the name with the
  // default state, and a later enabling entry for Foo is then dropped.
  if (HasPrefix(name, "*", kCaseSensitive)) {
    name.remove_prefix(1);
    state = kOverrideUseDefault;
  }
  InsertOverrideIfAbsent(FeatureOverride{std::string(name), state, trial});
}

FeatureOverrideState FeatureList::LookupOverrideState(const Feature& feature) const {
  // Relaxed order is enough, since tag and state share one word.
  const uint32_t cached = feature.cached_state.load(std::memory_order_relaxed);
  if ((cached & kCacheTagMask) == cache_tag_) {
    return static_cast<FeatureOverrideState>(cached >> kCachedStateShift);
  }
  FeatureOverrideState state = kOverrideUseDefault;
  if (const FeatureOverride* entry = FindOverride(feature.name)) {
    // Reached on a cache miss only, so later reads through this list skip it. Racing first reads
    // may both call it.
    if (entry->trial) entry->trial->MarkActive();
    state = entry->state;
  }
  // A feature without an override is cached too, as kOverrideUseDefault, which saves the next
  // search.
  feature.cached_state.store((static_cast<uint32_t>(state) << kCachedStateShift) | cache_tag_,
                             std::memory_order_relaxed);
  return state;
}

const FeatureOverride* FeatureList::FindOverride(std::string_view name) const {
  const auto it = std::lower_bound(
      overrides_.begin(), overrides_.end(), name,
      [](const FeatureOverride& entry, std::string_view key) { return entry.name < key; });
  // The search gives the first name not less than the key: with "ab" and "b" in the table, "abc"
  // lands on "b" and is rejected here.
  if (it == overrides_.end() || it->name != name) return nullptr;
  return &*it;
}

bool FeatureList::InsertOverrideIfAbsent(FeatureOverride entry) {
  const auto it = std::lower_bound(
      overrides_.begin(), overrides_.end(), entry.name,
      [](const FeatureOverride& existing, const std::string& key) { return existing.name < key; });
  if (it != overrides_.end() && it->name == entry.name) return false;
  // Inserting at the found place keeps the order both searches need. It can move entries, so
  // pointers from FindOverride do not survive it.
  overrides_.insert(it, std::move(entry));
  return true;
}

bool FeatureList::AllowsEarlyAccess(const Feature& feature) const {
  return early_access_names_.empty() ||
         std::binary_search(early_access_names_.begin(), early_access_names_.end(),
                            std::string_view(feature.name));
}

bool SplitOnce(std::string_view text, char separator, std::string_view* first,
               std::string_view* second) {
  // Empty pieces are kept, so "a:" gives "a" and an empty second piece, while "a:b:c" gives three
  // and fails without touching the outputs.
  const std::vector<std::string_view> pieces = SplitTextViews(
      text, std::string_view(&separator, 1), SplitTrimWhitespace, SplitAllPieces);
  if (pieces.size() > 2) return false;
  *first = pieces.empty() ? std::string_view() : pieces[0];
  *second = pieces.size() == 2 ? pieces[1] : std::string_view();
  return true;
}

bool ParseEnableEntry(std::string_view entry, EnableEntry* out) {
  std::string_view head;
  std::string_view params;
  // Cuts at ':' first, then at '.' in the head, then at '<' before that. Later parts may therefore
  // hold earlier separators: "Foo<T.G<H" has the group "G<H". The output is written once the
  // checks have passed.
  if (!SplitOnce(entry, ':', &head, &params)) return false;
  std::string_view name_and_study;
  std::string_view group;
  if (!SplitOnce(head, '.', &name_and_study, &group)) return false;
  std::string_view name;
  std::string_view study;
  if (!SplitOnce(name_and_study, '<', &name, &study)) return false;
  // An entry that names no feature is malformed like the others.
  if (name.empty()) return false;
  out->name = std::string(name);
  out->study = std::string(study);
  out->group = std::string(group);
  out->params = std::string(params);
  // Parameters need a trial to belong to: "Foo:k/v" gets StudyFoo and GroupFoo, while plain "Foo"
  // keeps both empty.
  if (!out->params.empty()) {
    if (out->study.empty()) out->study = "Study" + out->name;
    if (out->group.empty()) out->group = "Group" + out->name;
  }
  return true;
}

void ReportEarlyFeatureAccess(const Feature& feature, bool allow_list) {
  SetCrashKeys({{CrashKeyId::kFeatureListFeatureAccessedTooEarly, feature.name},
                {CrashKeyId::kFeatureListEarlyAccessAllowList, allow_list ? "true" : "false"}});
  ImmediateCrash();
}

}  // namespace base
