#include "base/strings/percent_escape.h"

#include "base/strings/string_util.h"
#include "base/strings/utf8_codec.h"

namespace base {

namespace {

// 1 for the ASCII characters that are decoded under any rule: the double
// quote, "-", digits, "<", ">", letters, "_" and "~".
constexpr uint8_t kAlwaysDecodable[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,  //  !"#$%&'()*+,-./
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0,  // 0123456789:;<=>?
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // @ABCDEFGHIJKLMNO
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,  // PQRSTUVWXYZ[\]^_
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // `abcdefghijklmno
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0,  // pqrstuvwxyz{|}~
};

struct CodePointRange {
  int32_t first;
  int32_t last;
};

// Code points that are never decoded: invisible, blank or look-alike
// characters, ordered.
constexpr CodePointRange kRefusedCodePoints[] = {
    {0x0085, 0x0085},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
    {0x180B, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1F50F, 0x1F510}, {0x1F512, 0x1F513},
    {0xE0000, 0xE0FFF},
};

bool IsRefused(int32_t code_point) {
  for (const CodePointRange& range : kRefusedCodePoints) {
    if (code_point < range.first) return false;
    if (code_point <= range.last) return true;
  }
  return false;
}

bool MayAppearDecoded(int32_t c, UnescapeRules rules) {
  if (c >= 0x80) return !IsRefused(c);
  if (kAlwaysDecodable[c]) return true;
  if (c == ' ') return (rules & kUnescapeSpaces) != 0;
  if (c == '/' || c == '\\') return (rules & kUnescapePathSeparators) != 0;
  return c > ' ' && (rules & kUnescapeSpecialCharacters) != 0;
}

// Whether an escape starts at `i`, wholly inside the text; its byte in
// `*byte`.
bool EscapeAt(std::string_view text, size_t i, uint8_t* byte) {
  if (i >= text.size() || text.size() - i < 3 || text[i] != '%' ||
      !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
    return false;
  }
  *byte = static_cast<uint8_t>(HexDigitValue(text[i + 1]) * 16 +
                               HexDigitValue(text[i + 2]));
  return true;
}

constexpr size_t kEscapeLength = 3;

}  // namespace

std::string DecodePercentEscapes(std::string_view text, UnescapeRules rules) {
  if (rules == 0) return std::string(text);

  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t bytes[4];
    if (!EscapeAt(text, i, &bytes[0])) {
      const char c = text[i];
      result.push_back(c == '+' && (rules & kUnescapePlusToSpace) ? ' ' : c);
      ++i;
      continue;
    }

    // A lead of a multi-byte sequence collects the escaped trail bytes that
    // follow it directly.
    uint64_t count = 1;
    if (bytes[0] >= 0xC2 && bytes[0] <= 0xF4) {
      while (count < 4 && EscapeAt(text, i + count * kEscapeLength,
                                   &bytes[count]) &&
             bytes[count] >= 0x80 && bytes[count] <= 0xBF) {
        ++count;
      }
    }

    uint64_t last = 0;
    int32_t code_point;
    if (DecodeUtf8Sequence(bytes, count, &last, &code_point)) {
      const size_t sequence_length = static_cast<size_t>(last) + 1;
      const size_t escaped_length = sequence_length * kEscapeLength;
      if (MayAppearDecoded(code_point, rules)) {
        result.append(reinterpret_cast<const char*>(bytes), sequence_length);
      } else {
        result.append(text.substr(i, escaped_length));
      }
      i += escaped_length;
      continue;
    }

    // No valid character: the first escaped byte on its own.
    result.push_back(static_cast<char>(bytes[0]));
    i += kEscapeLength;
  }
  return result;
}

}  // namespace base
