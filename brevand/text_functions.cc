/*
 * Primitives for terminated wide text, plus a byte fill. BoundedAppend finds the end of the old
 * text with BoundedLength and lets BoundedCopy fill what remains; FindNoCase tries
 * StartsWithNoCase at successive positions, and that compares units through FoldAscii. The
 * functions share no state, so the caller's capacity is the only bound on what the copy and the
 * append write.
 */
#include "brevand/text_functions.h"

namespace brevand {

namespace {

wchar_t FoldAscii(wchar_t unit) {
  if (unit >= L'A' && unit <= L'Z') return static_cast<wchar_t>(unit + 32);
  return unit;
}

}  // namespace

size_t BoundedLength(const wchar_t* text, size_t capacity) {
  if (!text || capacity < 2) return 0;
  size_t length = 0;
  while (length < capacity - 1 && text[length] != 0) ++length;
  return length;
}

bool BoundedCopy(wchar_t* destination, size_t capacity,
                 const wchar_t* source) {
  if (!destination || capacity == 0) return false;
  if (!source) {
    destination[0] = 0;
    return false;
  }
  // Units are stored before the fit is known: "abc" into capacity 3 stores a, b and c with no
  // terminator, so the text must then be emptied.
  for (size_t i = 0; i < capacity; ++i) {
    destination[i] = source[i];
    if (source[i] == 0) return true;
  }
  destination[0] = 0;
  return false;
}

bool BoundedAppend(wchar_t* destination, size_t capacity,
                   const wchar_t* source) {
  if (!destination || capacity == 0) return false;
  const size_t length = BoundedLength(destination, capacity);
  const size_t remaining = capacity - length;
  if (remaining == 0) return false;
  // A failed copy empties its own destination, which starts at the old terminator, so the old text
  // survives.
  if (BoundedCopy(destination + length, remaining, source)) return true;
  destination[length] = 0;
  return false;
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  if (!text || !prefix) return false;
  for (size_t i = 0; prefix[i] != 0; ++i) {
    // A terminator of the text never equals a unit of the prefix.
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* needle) {
  if (!text) return nullptr;
  if (!needle || needle[0] == 0) return text;
  for (const wchar_t* at = text; *at != 0; ++at) {
    if (StartsWithNoCase(at, needle)) return at;
  }
  return nullptr;
}

const wchar_t* AfterLastBackslash(const wchar_t* path, size_t length) {
  if (!path) return path;
  const wchar_t* after = path;
  // A terminator does not end this scan, so `length` must stay within the array.
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == L'\\') after = path + i + 1;
  }
  return after;
}

void FillBytes(void* buffer, unsigned char value, size_t count) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < count; ++i) bytes[i] = value;
}

}  // namespace brevand
