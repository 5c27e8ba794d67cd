// WidePath: a file-system path in the platform's 16-bit form.
//
// A value type holding one owned UTF-16 string that never contains a 0
// unit: construction keeps only the units before the first 0. Both "/" and
// the backslash are separators; a drive letter is an ASCII letter followed
// by ":" at the start of the path. Copying copies the text, moving moves
// it. Not synchronised: like a string, one object is used by one thread at a
// time.
#ifndef BASE_FILES_WIDE_PATH_H_
#define BASE_FILES_WIDE_PATH_H_

#include <string>
#include <string_view>

namespace base {

class WidePath {
 public:
  WidePath() = default;
  // Copies `text`, cut at its first 0 unit.
  explicit WidePath(std::u16string_view text);

  WidePath(const WidePath&) = default;
  WidePath& operator=(const WidePath&) = default;
  WidePath(WidePath&&) noexcept = default;
  WidePath& operator=(WidePath&&) noexcept = default;

  const std::u16string& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // The part after the last separator, once trailing separators are
  // stripped and a drive letter is removed: C:\dir\file.txt gives file.txt,
  // C:\dir\ gives dir, C:file gives file and C:\ gives a single backslash.
  WidePath LastComponent() const;

  // Removes trailing separators in place. The first unit and the separator
  // right after a drive letter are never removed; a path of exactly two
  // separators keeps both, one of three or more ends as one.
  void StripTrailingSeparators();

  // The path narrowed to bytes when every unit is ASCII, else empty.
  std::string AsciiOrEmpty() const;

  // The path in UTF-8; unpaired surrogates become U+FFFD.
  std::string AsUtf8() const;

  friend bool operator==(const WidePath&, const WidePath&) = default;

 private:
  std::u16string path_;
};

}  // namespace base

#endif  // BASE_FILES_WIDE_PATH_H_
