/*
 * Turns UTF-8 text into the inside of a JSON string, working by code point rather than by byte.
 * AppendJsonStringLiteral decodes one sequence per turn, swaps in the replacement character when
 * decoding fails, and hands the result to AppendEscapedCodePoint, which picks the escape or copies
 * the character. Output is appended, so text already in the string stays.
 */
#include "base/json/string_escape.h"

#include <cstdint>

#include "base/strings/string_format.h"
#include "base/strings/utf8_codec.h"

namespace base {

namespace {

constexpr int32_t kReplacementCharacter = 0xFFFD;

void AppendEscapedCodePoint(int32_t code_point, std::string* out) {
  switch (code_point) {
    case 0x08:
      out->append("\\b");
      return;
    case 0x09:
      out->append("\\t");
      return;
    case 0x0A:
      out->append("\\n");
      return;
    case 0x0C:
      out->append("\\f");
      return;
    case 0x0D:
      out->append("\\r");
      return;
    case '"':
      out->append("\\\"");
      return;
    case '<':
      out->append("\\u003C");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case 0x2028:
      out->append("\\u2028");
      return;
    case 0x2029:
      out->append("\\u2029");
      return;
    default:
      break;
  }
  if (code_point < 0x20) {
    AppendFormat(out, "\\u%04X", static_cast<unsigned>(code_point));
    return;
  }
  AppendUtf8(code_point, out);
}

}  // namespace

bool AppendJsonStringLiteral(std::string_view text, bool put_in_quotes,
                             std::string* out) {
  if (put_in_quotes) out->push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint64_t length = text.size();
  bool well_formed = true;
  // The decoder moves `i` within a sequence and ++i steps past it: for C3 A9 at 0, `i` goes to 1,
  // then 2.
  for (uint64_t i = 0; i < length; ++i) {
    int32_t code_point = 0;
    // Leaves `i` on the last byte of the sequence.
    if (!DecodeUtf8Sequence(bytes, length, &i, &code_point) || code_point == -1) {
      code_point = kReplacementCharacter;
      well_formed = false;
    }
    AppendEscapedCodePoint(code_point, out);
  }
  if (put_in_quotes) out->push_back('"');
  return well_formed;
}

}  // namespace base
