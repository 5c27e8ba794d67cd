/*
 * Keeps parameters per (trial, group) pair and fills them from a text. The reader cuts each piece
 * at ":", then the left half at "." and the right half at "/". Unescaping comes after all the
 * cutting, so an escaped separator stays part of its name, key or value.
 */
#include "base/metrics/trial_param_table.h"

#include <set>
#include <vector>

#include "base/metrics/trial_registry.h"
#include "base/strings/percent_escape.h"
#include "base/strings/string_split.h"

namespace base {

TrialParamTable& TrialParamTable::Instance() {
  static TrialParamTable* const table = new TrialParamTable;
  return *table;
}

bool TrialParamTable::Associate(std::string_view trial_name, std::string_view group_name,
                                const Params& params) {
  // Asked before taking lock_, so the registry's lock is never awaited while this one is held. The
  // registry nests them the other way round, calling Lookup() under its own lock, and holding both
  // here could deadlock.
  if (TrialRegistry::IsActive(trial_name)) return false;
  AutoLock hold(lock_);
  return params_.try_emplace({std::string(trial_name), std::string(group_name)}, params).second;
}

bool TrialParamTable::Lookup(std::string_view trial_name, std::string_view group_name,
                             Params* out) {
  AutoLock hold(lock_);
  const auto it = params_.find({std::string(trial_name), std::string(group_name)});
  if (it == params_.end()) return false;
  *out = it->second;
  return true;
}

bool AssociateParamsFromList(std::string_view text, ParamUnescapeFunction unescape) {
  const std::vector<std::string_view> pieces =
      SplitTextViews(text, ",", SplitTrimWhitespace, SplitAllPieces);
  std::set<std::pair<std::string, std::string>> seen;
  for (std::string_view piece : pieces) {
    const std::vector<std::string_view> halves =
        SplitTextViews(piece, ":", SplitTrimWhitespace, SplitAllPieces);
    if (halves.size() != 2) return false;
    const std::vector<std::string_view> names =
        SplitTextViews(halves[0], ".", SplitTrimWhitespace, SplitAllPieces);
    if (names.size() != 2) return false;
    const std::vector<std::string_view> items =
        SplitTextViews(halves[1], "/", SplitTrimWhitespace, SplitAllPieces);
    // An empty right half splits into no items, so "Study.Group:" passes and stores an empty set,
    // while "Study.Group:a" has one item and fails.
    if (items.size() % 2 != 0) return false;

    std::string trial_name = unescape(names[0]);
    std::string group_name = unescape(names[1]);
    if (!seen.emplace(trial_name, group_name).second) return false;

    TrialParamTable::Params params;
    for (size_t i = 0; i < items.size(); i += 2) {
      params.insert_or_assign(unescape(items[i]), unescape(items[i + 1]));
    }
    if (!TrialParamTable::Instance().Associate(trial_name, group_name, params)) return false;
  }
  return true;
}

std::string UnescapeParamText(std::string_view text) {
  return DecodePercentEscapes(text, kUnescapePathSeparators | kUnescapeSpecialCharacters);
}

}  // namespace base
