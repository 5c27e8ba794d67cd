// TrialParamTable: the parameters of field-trial groups, and the reader of
// parameter-list texts.
//
//   AssociateParamsFromList("Study.Group:size/10/mode/fast", UnescapeParamText);
//   TrialParamTable::Params params;
//   TrialParamTable::Instance().Lookup("Study", "Group", &params);
//   // params == {mode: fast, size: 10}
//
// One table serves the process; it is made on first use and never
// destroyed. A (trial, group) pair gets its parameters once, and only while
// the trial is not active (TrialRegistry::IsActive).
//
// Parameter-list text: pieces separated by ",", each
// trial "." group ":" key "/" value "/" key "/" value ..., every part
// trimmed of ASCII whitespace. Names, keys and values go through an
// unescaping function; UnescapeParamText decodes %XY escapes so that ":",
// "/", "." and "," can be written as %3A, %2F, %2E and %2C.
//
// Thread-safe: the table has its own lock.
#ifndef BASE_METRICS_TRIAL_PARAM_TABLE_H_
#define BASE_METRICS_TRIAL_PARAM_TABLE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class TrialParamTable {
 public:
  // Parameter name to value.
  using Params = std::map<std::string, std::string, std::less<>>;

  TrialParamTable(const TrialParamTable&) = delete;
  TrialParamTable& operator=(const TrialParamTable&) = delete;

  static TrialParamTable& Instance();

  // Stores `params` for (trial, group). False, storing nothing, when the
  // trial is active or the pair has parameters already.
  bool Associate(std::string_view trial_name, std::string_view group_name, const Params& params);

  // Copies the parameters of (trial, group) into `out`; false, leaving `out`
  // alone, when the pair has none.
  bool Lookup(std::string_view trial_name, std::string_view group_name, Params* out);

 private:
  TrialParamTable() = default;
  ~TrialParamTable() = default;

  Lock lock_;
  // Ordered by trial name, then group name.
  std::map<std::pair<std::string, std::string>, Params> params_ GUARDED_BY(lock_);
};

// Turns an escaped name, key or value into its text.
using ParamUnescapeFunction = std::string (*)(std::string_view text);

// Reads a parameter-list text and associates each piece's parameters in
// turn, stopping at the first piece that is malformed, names a (trial,
// group) pair a second time, or cannot be associated: false then, with the
// pieces before it kept. True for an empty text. A key given twice in one
// piece keeps its last value.
bool AssociateParamsFromList(std::string_view text, ParamUnescapeFunction unescape);

// Percent-escape decoding with path separators and special characters.
std::string UnescapeParamText(std::string_view text);

}  // namespace base

#endif  // BASE_METRICS_TRIAL_PARAM_TABLE_H_
