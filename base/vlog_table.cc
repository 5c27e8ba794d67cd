/*
 * Turns the two switch strings into an ordered list of patterns and answers level queries by
 * scanning it. The constructor fills entries_ and may write through the caller's pointer;
 * GetVlogLevel hands the path or its module name to the glob matcher until one entry fits. The
 * fallback is read through that pointer on each such query, so the integer must outlive the table.
 */
#include "base/vlog_table.h"

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasSeparator(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace

VlogTable::VlogTable(std::string_view v_switch, std::string_view vmodule_switch,
                     int32_t* min_log_level)
    : min_log_level_(min_log_level) {
  KeyValuePairs pairs;
  // Malformed pieces still give (possibly empty) pairs, which are kept.
  SplitKeyValuePairs(vmodule_switch, '=', ',', &pairs);
  for (const auto& [key, value] : pairs) {
    VmoduleEntry entry;
    entry.pattern = key;
    // On a parse failure the value read so far stands.
    ParseInt32(value, &entry.level);
    entry.match_target = HasSeparator(key) ? VmoduleEntry::kMatchFile
                                           : VmoduleEntry::kMatchModule;
    entries_.push_back(std::move(entry));
  }

  int32_t v = 0;
  // "2" stores -2, which GetVlogLevel negates back to 2.
  if (!v_switch.empty() && ParseInt32(v_switch, &v)) *min_log_level_ = -v;
}

int32_t VlogTable::GetVlogLevel(std::string_view file) const {
  if (!entries_.empty()) {
    const std::string_view module = VlogModuleName(file);
    for (const VmoduleEntry& entry : entries_) {
      const std::string_view target =
          entry.match_target == VmoduleEntry::kMatchFile ? file : module;
      if (MatchVmodulePattern(target, entry.pattern)) return entry.level;
    }
  }
  return -*min_log_level_;
}

std::string_view VlogModuleName(std::string_view file) {
  std::string_view module = file;
  const size_t separator = module.find_last_of("/\\");
  // The directory goes first, so that a dot in it is not taken for the extension: "a.b/foo" gives
  // "foo".
  if (separator != std::string_view::npos) module.remove_prefix(separator + 1);
  const size_t dot = module.rfind('.');
  if (dot != std::string_view::npos) module = module.substr(0, dot);
  constexpr std::string_view kInlineSuffix = "-inl";
  if (module.ends_with(kInlineSuffix)) module.remove_suffix(kInlineSuffix.size());
  return module;
}

bool MatchVmodulePattern(std::string_view text, std::string_view pattern) {
  constexpr size_t kNoStar = std::string_view::npos;
  size_t t = 0;
  size_t p = 0;
  // The restart point: the pattern position of the last star and the text
  // position it resumes at when the star absorbs one more character.
  size_t star_p = kNoStar;
  size_t star_t = 0;
  // Text that has run out does not end the loop, since the pattern left over may still be stars,
  // which match nothing.
  while (t < text.size() || p < pattern.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p;
        star_t = t + 1;
        ++p;
        continue;
      }
      if (t < text.size()) {
        const char tc = text[t];
        if (pc == '?' || pc == tc || (IsSeparator(pc) && IsSeparator(tc))) {
          ++p;
          ++t;
          continue;
        }
      }
    }
    // On a mismatch the last star takes one more character. For "aXbXbc" and "a*bc", "b" fits at 2
    // but "c" fails at 3, so matching resumes with "b" at 3, then at 4, where it succeeds.
    if (star_p == kNoStar || star_t > text.size()) return false;
    p = star_p + 1;
    t = star_t;
    ++star_t;
  }
  return true;
}

}  // namespace base
