// Splitting 8-bit text into pieces and key-value pairs, and joining pieces.
//
//   SplitTextViews("a, b,,c", ",", SplitTrimWhitespace, SplitNonEmptyPieces)
//     -> "a", "b", "c"
//
// View results point into the text and live no longer than it. Trimming is
// of ASCII whitespace ("\t\v\f \n\r") at both ends of each piece. Reentrant;
// keeps no shared state.
#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum SplitWhitespace : int32_t {
  SplitKeepWhitespace = 0,
  SplitTrimWhitespace = 1,  // each piece is trimmed at both ends
};

enum SplitResult : int32_t {
  SplitAllPieces = 0,       // empty pieces are kept
  SplitNonEmptyPieces = 1,  // pieces empty after trimming are dropped
};

// (key, value) pairs of owned strings.
using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

// Splits `text` at every character that belongs to `separators`. An empty
// text gives no pieces; a separator at the very end gives a final empty
// piece; an empty separator set gives the whole text as one piece.
std::vector<std::string> SplitText(std::string_view text,
                                   std::string_view separators,
                                   SplitWhitespace whitespace,
                                   SplitResult result);
std::vector<std::string_view> SplitTextViews(std::string_view text,
                                             std::string_view separators,
                                             SplitWhitespace whitespace,
                                             SplitResult result);

// Splits `text` at every occurrence of the whole `separator` string. An
// empty text gives one empty piece (dropped under SplitNonEmptyPieces); an
// empty separator gives the whole text, untrimmed, as the only piece.
std::vector<std::string_view> SplitTextViewsBySeparator(
    std::string_view text, std::string_view separator,
    SplitWhitespace whitespace, SplitResult result);

// Splits `text` into pairs at `pair_separator` (pieces trimmed, empty ones
// dropped), then each pair into key and value at its first
// `key_value_separator`; further separators directly after the first are
// skipped, later ones belong to the value. Replaces `out`. Every piece gives
// a pair; a piece without a separator gives an empty pair and one without a
// value gives an empty value, and either makes the result false.
bool SplitKeyValuePairs(std::string_view text, char key_value_separator,
                        char pair_separator, KeyValuePairs* out);

// The parts with `separator` between them; empty for no parts.
std::string JoinStrings(const std::vector<std::string>& parts,
                        std::string_view separator);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
