#include "base/strings/utf8_codec.h"

namespace base {

namespace {

// For a lead byte 0xE0 to 0xEF, indexed by its low four bits: bit n is set
// when a second byte whose top three bits are n may follow. 0xE0 needs
// 0xA0..0xBF (no overlong forms), 0xED needs 0x80..0x9F (no surrogates).
constexpr uint8_t kThreeByteSecondRange[16] = {
    0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x10, 0x30, 0x30};

// For a second byte after a lead 0xF0 to 0xF4, indexed by the second byte's
// high four bits: bit n is set when the lead 0xF0 + n accepts it. 0xF0 needs
// 0x90..0xBF (no overlong forms), 0xF4 needs 0x80..0x8F (nothing above
// U+10FFFF).
constexpr uint8_t kFourByteSecondRange[16] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1E, 0x0F, 0x0F, 0x0F, 0x00, 0x00, 0x00, 0x00};

// The six payload bits of a trail byte, or -1 when `byte` is not 0x80..0xBF.
inline int TrailBits(uint8_t byte) {
  const uint8_t bits = static_cast<uint8_t>(byte ^ 0x80);
  return bits <= 0x3F ? bits : -1;
}

}  // namespace

bool DecodeUtf8Sequence(const uint8_t* text, uint64_t length, uint64_t* index,
                        int32_t* code_point) {
  uint64_t i = *index;
  const uint8_t lead = text[i];
  if (lead < 0x80) {
    *code_point = lead;
    return true;
  }

  int32_t value = -1;
  // How many trail bytes the lead asks for; 0 for a byte that cannot lead.
  int trail_count = 0;
  bool second_ok = false;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    second_ok = i + 1 < length && TrailBits(text[i + 1]) >= 0;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    second_ok = i + 1 < length &&
                (kThreeByteSecondRange[lead & 0x0F] >> (text[i + 1] >> 5)) & 1;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    second_ok = i + 1 < length &&
                (kFourByteSecondRange[text[i + 1] >> 4] >> (lead & 0x07)) & 1;
  }

  if (trail_count > 0 && second_ok) {
    // The lead contributes its low bits; the second byte is in range.
    int32_t accumulated =
        (lead & (0x3F >> trail_count)) << 6 | (text[i + 1] & 0x3F);
    ++i;
    int remaining = trail_count - 1;
    while (remaining > 0) {
      if (i + 1 >= length) break;
      const int bits = TrailBits(text[i + 1]);
      if (bits < 0) break;
      accumulated = accumulated << 6 | bits;
      ++i;
      --remaining;
    }
    if (remaining == 0) value = accumulated;
  }

  *index = i;
  *code_point = value;
  return IsValidCodePoint(value);
}

uint64_t AppendUtf8(int32_t code_point, std::string* out) {
  const uint32_t c = static_cast<uint32_t>(code_point);
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return 1;
  }
  if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 2;
  }
  if (c <= 0xFFFF) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 3;
  }
  out->push_back(static_cast<char>(0xF0 | (c >> 18)));
  out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return 4;
}

}  // namespace base
