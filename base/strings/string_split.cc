/*
 * Cuts text into pieces or key-value pairs and joins pieces again. Splitting at a set of
 * characters runs through one template whose callback decides whether a piece is copied or kept as
 * a view; splitting at a whole string has its own loop. Both loops trim a piece first, then decide
 * whether to keep it, and end with the piece after the last separator. SplitKeyValuePairs works on
 * views from the second loop and copies keys and values into owned strings.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

std::string_view TrimPiece(std::string_view piece, SplitWhitespace whitespace) {
  if (whitespace != SplitTrimWhitespace) return piece;
  return TrimCharacters(piece, kAsciiWhitespace, kTrimLeading | kTrimTrailing);
}

// Walks the pieces of `text` separated by any character of `separators`,
// handing each kept piece to `emit`.
template <typename Emit>
void SplitAtAnyOf(std::string_view text, std::string_view separators,
                  SplitWhitespace whitespace, SplitResult result, Emit emit) {
  // Without this, an empty text would give one empty piece under SplitAllPieces.
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    // With no separators the whole text becomes the last piece, still subject to trimming and
    // dropping.
    const size_t end = separators.empty()
                           ? std::string_view::npos
                           : text.find_first_of(separators, start);
    const std::string_view piece = TrimPiece(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                         : end - start),
        whitespace);
    if (result == SplitAllPieces || !piece.empty()) emit(piece);
    if (end == std::string_view::npos) return;
    // After a separator at the very end, start equals the text's size, which substr accepts: "a,"
    // gives "a" and then "".
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> SplitText(std::string_view text,
                                   std::string_view separators,
                                   SplitWhitespace whitespace,
                                   SplitResult result) {
  std::vector<std::string> pieces;
  // Each view is copied into a string, so the result may outlive `text`.
  SplitAtAnyOf(text, separators, whitespace, result,
               [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string_view> SplitTextViews(std::string_view text,
                                             std::string_view separators,
                                             SplitWhitespace whitespace,
                                             SplitResult result) {
  std::vector<std::string_view> pieces;
  SplitAtAnyOf(text, separators, whitespace, result,
               [&pieces](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

std::vector<std::string_view> SplitTextViewsBySeparator(
    std::string_view text, std::string_view separator,
    SplitWhitespace whitespace, SplitResult result) {
  std::vector<std::string_view> pieces;
  // An empty separator has no first character to look for and would never move start forward.
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    // Look for the separator's first character, then compare the rest.
    size_t end = start;
    for (;;) {
      end = text.find(separator[0], end);
      if (end == std::string_view::npos ||
          text.substr(end, separator.size()) == separator) {
        break;
      }
      // A failed candidate moves the search by one character only: in "a:b::c" with "::", offset 1
      // fails and offset 3 matches.
      ++end;
    }
    const std::string_view piece = TrimPiece(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                         : end - start),
        whitespace);
    if (result == SplitAllPieces || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) return pieces;
    start = end + separator.size();
  }
}

bool SplitKeyValuePairs(std::string_view text, char key_value_separator,
                        char pair_separator, KeyValuePairs* out) {
  out->clear();
  // The one-character view of the parameter is needed only during this call; the pieces point into
  // `text`.
  const std::vector<std::string_view> pieces = SplitTextViewsBySeparator(
      text, std::string_view(&pair_separator, 1), SplitTrimWhitespace,
      SplitNonEmptyPieces);
  out->reserve(pieces.size());
  bool all_well_formed = true;
  for (const std::string_view piece : pieces) {
    // Added before the checks, so a malformed piece still keeps its place in the output.
    out->emplace_back();
    const size_t separator_at = piece.find(key_value_separator);
    if (separator_at == std::string_view::npos) {
      all_well_formed = false;
      continue;
    }
    out->back().first.assign(piece.substr(0, separator_at));
    // Searching from the separator itself skips a run of them: in "a==b" it is at 1 and the value
    // starts at 3.
    const size_t value_at = piece.find_first_not_of(key_value_separator,
                                                    separator_at);
    if (value_at == std::string_view::npos) {
      all_well_formed = false;
      continue;
    }
    out->back().second.assign(piece.substr(value_at));
  }
  return all_well_formed;
}

std::string JoinStrings(const std::vector<std::string>& parts,
                        std::string_view separator) {
  std::string result;
  if (parts.empty()) return result;
  // The empty case has returned, so the subtraction cannot wrap. The total is the exact final
  // length, and one reservation serves all the appends.
  size_t total = separator.size() * (parts.size() - 1);
  for (const std::string& part : parts) total += part.size();
  result.reserve(total);
  result.append(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    result.append(separator);
    result.append(parts[i]);
  }
  return result;
}

}  // namespace base
