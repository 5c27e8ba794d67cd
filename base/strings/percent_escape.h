// Decoding of %XY escapes (a percent sign and two hex digits) in 8-bit text.
//
// Rules say which characters may appear decoded. Escaped UTF-8 sequences are
// judged as whole characters; characters that are invisible or can pass for
// others (spaces of other widths, direction marks, joiners, fillers,
// variation selectors, tags and the like) are never decoded and stay in
// their escaped form, whatever the rules. Malformed escapes are copied as
// they are; escaped bytes that do not form a valid character are decoded
// one by one. Reentrant; the tables are constant.
#ifndef BASE_STRINGS_PERCENT_ESCAPE_H_
#define BASE_STRINGS_PERCENT_ESCAPE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A bit set; 0 decodes nothing. Once any rule is set, letters, digits and
// the characters " - < > _ ~ are always decoded.
using UnescapeRules = int32_t;
// An escaped space (%20) is decoded.
inline constexpr UnescapeRules kUnescapeSpaces = 2;
// Escaped "/" and backslash are decoded.
inline constexpr UnescapeRules kUnescapePathSeparators = 4;
// Every other escaped ASCII character above the space is decoded.
inline constexpr UnescapeRules kUnescapeSpecialCharacters = 8;
// An unescaped "+" becomes a space.
inline constexpr UnescapeRules kUnescapePlusToSpace = 16;

// A new string holding `text` with its escapes decoded under `rules`.
std::string DecodePercentEscapes(std::string_view text, UnescapeRules rules);

}  // namespace base

#endif  // BASE_STRINGS_PERCENT_ESCAPE_H_
