/*
 * Provides ASCII and UTF-16 helpers for comparing, testing, trimming, collapsing, copying and
 * replacing text. Templates over the character type let the 8-bit and 16-bit forms share one ASCII
 * scan and one trimming routine. Trimming returns views into its argument, while the other
 * text-producing functions build a new string or write to the caller's storage.
 * ReplaceCharacters16 first puts the input into the output string, then has
 * ReplaceCharactersInPlace edit it by a method chosen from the replacement's length and the
 * string's capacity.
 */
#include "base/strings/string_util.h"

#include <cstring>

#include "base/check.h"

namespace base {

namespace {

// Independent of the locale; bytes outside 'A' to 'Z' come back unchanged.
inline char ToLowerAsciiChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Only the length of `a` is looked at, so `b` must be at least as long; the prefix and suffix
// tests cut the text to equal length first.
bool EqualsAsciiCaseInsensitive(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAsciiChar(a[i]) != ToLowerAsciiChar(b[i])) return false;
  }
  return true;
}

bool EqualsUnderMode(std::string_view a, std::string_view b, CaseMode mode) {
  return mode == kAsciiCaseInsensitive ? EqualsAsciiCaseInsensitive(a, b)
                                       : a == b;
}

// The word-at-a-time scan behind both IsAsciiText forms: `mask` has the bits
// that no ASCII character unit may carry, repeated over a 64-bit word;
// `block_units` units are OR-ed together before each test.
template <typename Char>
bool IsAsciiScan(const Char* text, size_t length, uint64_t mask,
                 size_t block_units) {
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Char);
  // The bits above the low seven: 0x80 for char, 0xFF80 for char16_t.
  constexpr Char kCharMask = static_cast<Char>(~Char{0x7F});
  size_t i = 0;
  // Single units up to the first 8-byte boundary.
  while (i < length && (reinterpret_cast<uintptr_t>(text + i) & 7) != 0) {
    if (text[i] & kCharMask) return false;
    ++i;
  }
  // Whole blocks, stopping at the first one with a high bit.
  while (length - i >= block_units) {
    // A high bit in any word of the block survives the OR, so one test covers the whole block.
    uint64_t all = 0;
    for (size_t w = 0; w < block_units / kUnitsPerWord; ++w) {
      uint64_t word;
      // Copying the bytes reads a word without breaking the aliasing rules.
      std::memcpy(&word, text + i + w * kUnitsPerWord, sizeof(word));
      all |= word;
    }
    if (all & mask) return false;
    i += block_units;
  }
  // Remaining whole words.
  uint64_t all = 0;
  // Less than one block is left here, so these words are gathered and tested once after the loop.
  while (length - i >= kUnitsPerWord) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    all |= word;
    i += kUnitsPerWord;
  }
  if (all & mask) return false;
  // Remaining units.
  while (i < length) {
    if (text[i] & kCharMask) return false;
    ++i;
  }
  return true;
}

template <typename Char>
bool InSet(std::basic_string_view<Char> set, Char c) {
  return set.find(c) != std::basic_string_view<Char>::npos;
}

template <typename Char>
std::basic_string_view<Char> TrimCharactersT(std::basic_string_view<Char> text,
                                             std::basic_string_view<Char> set,
                                             TrimPositions positions) {
  if (set.empty()) return text;
  size_t start = 0;
  size_t end = text.size();
  if (positions & kTrimLeading) {
    while (start < end && InSet(set, text[start])) ++start;
  }
  // The leading pass has already fixed start, so text made up wholly of set characters ends as an
  // empty view and end never drops below start.
  if (positions & kTrimTrailing) {
    while (end > start && InSet(set, text[end - 1])) --end;
  }
  return text.substr(start, end - start);
}

bool IsUnicodeWhitespace(char16_t c) {
  // A zero unit counts as ordinary text, whatever the set holds.
  return c != 0 && InSet(kUnicodeWhitespace16, c);
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) result.push_back(ToLowerAsciiChar(c));
  return result;
}

bool IsAsciiText(std::string_view text) {
  // 128 characters make 16 words for each test.
  return IsAsciiScan(text.data(), text.size(), 0x8080808080808080ull, 128);
}

bool IsAsciiText(std::u16string_view text) {
  // 64 units are again 128 bytes; the mask catches units of 0x80 and above.
  return IsAsciiScan(text.data(), text.size(), 0xFF80FF80FF80FF80ull, 64);
}

bool HasPrefix(std::string_view text, std::string_view prefix, CaseMode mode) {
  if (prefix.size() > text.size()) return false;
  return EqualsUnderMode(text.substr(0, prefix.size()), prefix, mode);
}

bool HasSuffix(std::string_view text, std::string_view suffix, CaseMode mode) {
  // Also keeps the subtraction below from wrapping.
  if (suffix.size() > text.size()) return false;
  return EqualsUnderMode(text.substr(text.size() - suffix.size()), suffix,
                         mode);
}

// The caller must pass a hexadecimal digit. Whatever is neither a decimal digit nor 'A' to 'F' is
// computed as a lower-case letter: 'f' gives 15.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

std::string_view TrimCharacters(std::string_view text, std::string_view set,
                                TrimPositions positions) {
  return TrimCharactersT(text, set, positions);
}

std::u16string_view TrimCharacters(std::u16string_view text,
                                   std::u16string_view set,
                                   TrimPositions positions) {
  return TrimCharactersT(text, set, positions);
}

std::u16string_view TrimUnicodeWhitespace(std::u16string_view text,
                                          TrimPositions positions) {
  return TrimCharactersT(text, kUnicodeWhitespace16, positions);
}

std::u16string CollapseUnicodeWhitespace(std::u16string_view text,
                                         bool trim_sequences_with_line_breaks) {
  std::u16string result;
  // Each input unit adds at most one output unit, so this size is enough and the excess is cut off
  // at the end.
  result.resize(text.size());
  size_t written = 0;
  // Starting as if inside a run that was already trimmed drops leading
  // whitespace.
  bool in_run = true;
  bool run_trimmed = true;
  for (char16_t c : text) {
    if (IsUnicodeWhitespace(c)) {
      if (!in_run) {
        in_run = true;
        result[written++] = u' ';
      }
      // run_trimmed keeps a run from giving its space back twice: in "a \r\nb" the '\r' removes
      // it, the '\n' changes nothing, and the result is "ab".
      if (trim_sequences_with_line_breaks && !run_trimmed &&
          (c == u'\n' || c == u'\r')) {
        // The run holds a line break: take its space back.
        run_trimmed = true;
        --written;
      }
    } else {
      in_run = false;
      run_trimmed = false;
      result[written++] = c;
    }
  }
  // No trailing whitespace.
  if (in_run && !run_trimmed) --written;
  result.resize(written);
  return result;
}

// Returns the full length of `source`, so a result of destination_size or more means the copy was
// cut: "abcdef" into 4 bytes stores "abc" and returns 6. With a size of 0 the destination is not
// touched and the source is only measured.
uint64_t CopyTruncated(char* destination, const char* source,
                       uint64_t destination_size) {
  uint64_t i = 0;
  if (destination_size != 0) {
    for (; i < destination_size; ++i) {
      destination[i] = source[i];
      if (source[i] == '\0') return i;
    }
    // The source is longer than the destination: cut it.
    destination[destination_size - 1] = '\0';
  }
  while (source[i] != '\0') ++i;
  return i;
}

bool ReplaceCharacters16(std::u16string_view input, std::u16string_view set,
                         std::u16string_view replacement,
                         std::u16string* out) {
  // Both address and length must agree: a shorter view from the same start still has to be
  // assigned.
  const bool out_is_input =
      input.data() == out->data() && input.size() == out->size();
  if (!out_is_input) out->assign(input.data(), input.size());
  return internal::ReplaceCharactersInPlace(out, set, replacement,
                                            internal::ReplaceMode::kAllMatches);
}

namespace internal {

// Returns whether anything matched; without a match the text stays as it was. `set` and
// `replacement` must not view the text's own characters, since they are read while it is being
// rewritten.
bool ReplaceCharactersInPlace(std::u16string* text, std::u16string_view set,
                              std::u16string_view replacement,
                              ReplaceMode mode) {
  const size_t length = text->size();
  const size_t first = std::u16string_view(*text).find_first_of(set);
  if (first == std::u16string_view::npos) return false;

  const size_t replacement_length = replacement.size();
  if (mode == ReplaceMode::kFirstMatchOnly) {
    text->replace(first, 1, replacement.data(), replacement_length);
    return true;
  }

  char16_t* data = text->data();
  auto matches = [&set](char16_t c) { return InSet(set, c); };

  if (replacement_length == 1) {
    for (size_t i = first; i < length; ++i) {
      if (matches(data[i])) data[i] = replacement[0];
    }
    return true;
  }

  if (replacement_length == 0) {
    // One forward pass moving every segment down over the removed units.
    size_t write = first;
    // write stays behind read, so no unread unit is overwritten.
    for (size_t read = first + 1; read < length; ++read) {
      if (!matches(data[read])) data[write++] = data[read];
    }
    text->resize(write);
    return true;
  }

  // Longer replacement: the final length first.
  size_t match_count = 1;
  // The count starts at one for the match at `first`, so the scan begins after it.
  for (size_t i = first + 1; i < length; ++i) {
    if (matches(data[i])) ++match_count;
  }
  size_t grown_by = 0;
  size_t final_length = 0;
  // Each match adds the replacement's length less the unit it replaces: "a,b,c" with "--" grows
  // from 5 to 7. A length that overflows stops the process before any buffer is sized from it.
  CHECK(!__builtin_mul_overflow(match_count, replacement_length - 1,
                                &grown_by) &&
        !__builtin_add_overflow(length, grown_by, &final_length));

  // A new buffer is needed anyway, so the result is built there and each kept segment is copied
  // once.
  if (text->capacity() < final_length) {
    std::u16string result;
    result.reserve(final_length);
    result.append(data, first);
    size_t segment_start = first;
    for (size_t i = first; i < length; ++i) {
      if (!matches(data[i])) continue;
      result.append(data + segment_start, i - segment_start);
      result.append(replacement.data(), replacement_length);
      segment_start = i + 1;
    }
    result.append(data + segment_start, length - segment_start);
    text->swap(result);
    return true;
  }

  // Enough room: grow in place, move the text after the first match to the
  // end, then fill forward. The write position never overtakes the unread
  // part of the moved text.
  text->resize(final_length);
  // Resizing may invalidate the earlier pointer.
  data = text->data();
  const size_t tail_length = length - first - 1;
  // For "a,b,c" with "--", the tail "b,c" moves to offset 4 while writing starts at 1. The result
  // "a--b--c" then fills up just as reading reaches the end.
  size_t read = final_length - tail_length;
  // The old and new places of the tail can overlap, which memcpy does not allow.
  std::memmove(data + read, data + first + 1, tail_length * sizeof(char16_t));
  size_t write = first;
  for (;;) {
    std::memcpy(data + write, replacement.data(),
                replacement_length * sizeof(char16_t));
    write += replacement_length;
    while (read < final_length && !matches(data[read])) {
      data[write++] = data[read++];
    }
    // Tested after the replacement is written, so a match in the last unit is still replaced
    // before the loop ends.
    if (read == final_length) break;
    ++read;  // the next match, replaced on the next round
  }
  return true;
}

}  // namespace internal

}  // namespace base
