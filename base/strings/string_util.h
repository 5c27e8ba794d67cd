// Small text utilities over 8-bit (UTF-8) and 16-bit (UTF-16) text: ASCII
// tests and case folding, prefix and suffix tests, trimming, whitespace
// collapsing, a bounded C-string copy and the replacement of characters in
// 16-bit text.
//
// Functions take non-owning views. A view returned by a trimming function
// points into its input and lives no longer than it. All functions are
// reentrant and keep no shared state.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The six ASCII whitespace characters: tab, vertical tab, form feed, space,
// line feed and carriage return.
inline constexpr std::string_view kAsciiWhitespace = "\t\v\f \n\r";

// The 25 UTF-16 whitespace units that trimming and collapsing recognise. The
// unit 0 is never whitespace.
inline constexpr std::u16string_view kUnicodeWhitespace16 =
    u"\u0009\u000B\u000C\u0020\u000A\u000D\u0085\u00A0\u1680"
    u"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    u"\u2028\u2029\u202F\u205F\u3000";

// Which ends a trim works on, a bit set.
using TrimPositions = uint32_t;
inline constexpr TrimPositions kTrimLeading = 1;
inline constexpr TrimPositions kTrimTrailing = 2;

// How prefix and suffix tests compare bytes.
enum CaseMode : int32_t {
  kCaseSensitive = 0,         // bytes compare exactly
  kAsciiCaseInsensitive = 1,  // A to Z compare equal to a to z
};

// A copy of `text` with A to Z replaced by a to z; every other byte is kept.
std::string LowerAscii(std::string_view text);

// True when every byte (every unit) is below 0x80; true for empty text.
bool IsAsciiText(std::string_view text);
bool IsAsciiText(std::u16string_view text);

// False when the prefix (suffix) is longer than the text; otherwise compares
// the first (last) bytes of the text with it under `mode`.
bool HasPrefix(std::string_view text, std::string_view prefix, CaseMode mode);
bool HasSuffix(std::string_view text, std::string_view suffix, CaseMode mode);

// The value of a hex digit: "0" to "9" give 0 to 9, "A" to "F" 10 to 15,
// and any other character is taken as a lower-case digit. Callers test that
// `c` is a hex digit first.
int HexDigitValue(char c);

// True for 0-9, A-F and a-f.
constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

// The part of `text` left after removing characters of `set` from the ends
// named by `positions`. Empty when every character is in the set; an empty
// set trims nothing.
std::string_view TrimCharacters(std::string_view text, std::string_view set,
                                TrimPositions positions);
std::u16string_view TrimCharacters(std::u16string_view text,
                                   std::u16string_view set,
                                   TrimPositions positions);

// TrimCharacters with kUnicodeWhitespace16 as the set.
std::u16string_view TrimUnicodeWhitespace(std::u16string_view text,
                                          TrimPositions positions);

// Replaces every run of Unicode whitespace by one space and drops the runs
// at both ends. With `trim_sequences_with_line_breaks`, a run that holds a
// line feed or carriage return is dropped entirely instead.
std::u16string CollapseUnicodeWhitespace(std::u16string_view text,
                                         bool trim_sequences_with_line_breaks);

// Copies `source` into `destination` up to and including its terminating
// zero, at most `destination_size` characters; a longer source is cut and
// the last place set to zero. Writes nothing when the size is 0. Returns the
// full length of the source.
uint64_t CopyTruncated(char* destination, const char* source,
                       uint64_t destination_size);

// Makes `out` a copy of `input` (unless `input` already is `out`'s text)
// with every unit that belongs to `set` replaced by `replacement`, which may
// be empty or longer than one unit. Returns true when at least one unit was
// replaced. Linear in the length of the text.
bool ReplaceCharacters16(std::u16string_view input, std::u16string_view set,
                         std::u16string_view replacement, std::u16string* out);

namespace internal {

enum class ReplaceMode {
  kAllMatches,
  kFirstMatchOnly,
};

// The replacement engine behind ReplaceCharacters16, working in place on
// `text`. Returns true when at least one unit was replaced.
bool ReplaceCharactersInPlace(std::u16string* text, std::u16string_view set,
                              std::u16string_view replacement,
                              ReplaceMode mode);

}  // namespace internal

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
