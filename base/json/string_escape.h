// JSON string literals from 8-bit text.
//
//   AppendJsonStringLiteral(name, /*put_in_quotes=*/true, &json);
//
// The text is read as UTF-8, one sequence at a time. Each malformed
// sequence (an overlong form, an encoded surrogate, a stray trail byte, a
// sequence cut short) becomes one U+FFFD, written as EF BF BD, and the
// result is then false; the output is complete and valid JSON either way.
//
// Escaped: backspace, tab, line feed, form feed and carriage return as
// \b \t \n \f \r; the double quote and the backslash with a backslash; the
// less-than sign as \u003C, so that the text can sit inside an HTML script
// block; U+2028 and U+2029, which end lines in script, as \u2028 and \u2029;
// every other control character below U+0020 as \u followed by four
// upper-case hex digits. Everything else, U+007F and U+FFFD included, is
// copied as UTF-8.
//
// Reentrant; keeps no state.
#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Appends the escaped `text` to `out`, between double quotes when
// `put_in_quotes`. Returns true when the text was well-formed UTF-8
// throughout.
bool AppendJsonStringLiteral(std::string_view text, bool put_in_quotes,
                             std::string* out);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
