#include "base/files/wide_path.h"

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

inline bool IsAsciiLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool StartsWithDriveLetter(const std::u16string& path) {
  return path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0]);
}

}  // namespace

WidePath::WidePath(std::u16string_view text)
    : path_(text.substr(0, text.find(u'\0'))) {}

void WidePath::StripTrailingSeparators() {
  const size_t start = StartsWithDriveLetter(path_) ? 3 : 1;
  // The length at which the previous separator was removed; 0 for none.
  size_t last_removed_at = 0;
  while (path_.size() > start && IsSeparator(path_.back())) {
    // Two separators at the start (after a drive letter, if any) stay
    // unless they were three or more to begin with.
    if (path_.size() == start + 1 && IsSeparator(path_[start - 1]) &&
        last_removed_at != start + 2) {
      return;
    }
    last_removed_at = path_.size();
    path_.pop_back();
  }
}

WidePath WidePath::LastComponent() const {
  WidePath copy(*this);
  copy.StripTrailingSeparators();
  std::u16string& path = copy.path_;
  if (StartsWithDriveLetter(path)) path.erase(0, 2);
  const size_t last_separator = path.find_last_of(u"/\\");
  if (last_separator != std::u16string::npos &&
      last_separator + 1 != path.size()) {
    path.erase(0, last_separator + 1);
  }
  return copy;
}

std::string WidePath::AsciiOrEmpty() const {
  if (!IsAsciiText(path_)) return std::string();
  return NarrowAsciiUtf16(path_);
}

std::string WidePath::AsUtf8() const { return ConvertUtf16ToUtf8(path_); }

}  // namespace base
