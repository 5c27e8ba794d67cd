/*
 * Converts text between UTF-16 and UTF-8, with a direct copy for pure ASCII and a decoding loop
 * for the rest. Malformed input does not stop a conversion: U+FFFD takes its place, and the
 * pointer overloads return false. The view overloads wrap these and drop that result. Two further
 * helpers copy unit by unit without decoding.
 */
#include "base/strings/utf_string_conversions.h"

#include <cstddef>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf8_codec.h"

namespace base {

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Bounding the length by PTRDIFF_MAX also means the later casts to size_t lose nothing. A null
// pointer is accepted only for empty text.
void CheckView(const void* data, uint64_t length) {
  CHECK(length <= static_cast<uint64_t>(PTRDIFF_MAX));
  CHECK(data != nullptr || length == 0);
}

inline bool IsLeadSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool IsTrailSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

bool ConvertUtf16ToUtf8(const char16_t* units, uint64_t length,
                        std::string* out) {
  CheckView(units, length);
  const std::u16string_view text(units, static_cast<size_t>(length));
  if (IsAsciiText(text)) {
    out->resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      (*out)[i] = static_cast<char>(text[i]);
    }
    return true;
  }

  // Three bytes per unit is the worst case: a surrogate pair takes four
  // bytes for two units.
  out->clear();
  out->reserve(text.size() * 3);
  bool valid = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    uint32_t code_point = unit;
    // The bounds test comes before the read of the next unit, so a lead surrogate at the very end
    // counts as unpaired.
    if (IsLeadSurrogate(unit) && i + 1 < text.size() &&
        IsTrailSurrogate(text[i + 1])) {
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code_point = 0x10000 + (static_cast<uint32_t>(unit - 0xD800) << 10) +
                   (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsLeadSurrogate(unit) || IsTrailSurrogate(unit)) {
      // Only this unit is replaced; the one after it is examined on its own in the next pass.
      code_point = kReplacementCharacter;
      valid = false;
    }
    AppendUtf8(static_cast<int32_t>(code_point), out);
  }
  out->shrink_to_fit();
  return valid;
}

std::string ConvertUtf16ToUtf8(std::u16string_view text) {
  std::string result;
  ConvertUtf16ToUtf8(text.data(), text.size(), &result);
  return result;
}

bool ConvertUtf8ToUtf16(const uint8_t* bytes, uint64_t length,
                        std::u16string* out) {
  CheckView(bytes, length);
  const std::string_view text(reinterpret_cast<const char*>(bytes),
                              static_cast<size_t>(length));
  if (IsAsciiText(text)) {
    out->resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      (*out)[i] = static_cast<char16_t>(bytes[i]);
    }
    return true;
  }

  // One unit per byte is the worst case: four bytes give two units.
  out->resize(text.size());
  // The pointer stays valid because the string is not resized until the loop ends.
  char16_t* data = out->data();
  size_t written = 0;
  bool valid = true;
  for (uint64_t i = 0; i < length; ++i) {
    int32_t code_point;
    // A failed decode leaves `i` on the last byte of the bad part, so each such part yields one
    // replacement.
    if (!DecodeUtf8Sequence(bytes, length, &i, &code_point)) {
      code_point = kReplacementCharacter;
      valid = false;
    }
    if (code_point < 0x10000) {
      data[written++] = static_cast<char16_t>(code_point);
    } else {
      // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D
      // and lower ten bits 0x200 give DE00.
      const uint32_t above = static_cast<uint32_t>(code_point) - 0x10000;
      data[written++] = static_cast<char16_t>(0xD800 + (above >> 10));
      data[written++] = static_cast<char16_t>(0xDC00 + (above & 0x3FF));
    }
  }
  out->resize(written);
  out->shrink_to_fit();
  return valid;
}

std::u16string ConvertUtf8ToUtf16(std::string_view text) {
  std::u16string result;
  ConvertUtf8ToUtf16(reinterpret_cast<const uint8_t*>(text.data()),
                     text.size(), &result);
  return result;
}

// One unit per wide character, keeping its low 16 bits; no surrogate pairs are formed.
std::u16string CopyWideToUtf16(std::wstring_view text) {
  std::u16string result(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    result[i] = static_cast<char16_t>(text[i]);
  }
  return result;
}

// Keeps the low byte of each unit, so the text must be ASCII already: U+0141 would come out as
// 'A'.
std::string NarrowAsciiUtf16(std::u16string_view text) {
  std::string result(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    result[i] = static_cast<char>(text[i]);
  }
  return result;
}

}  // namespace base
