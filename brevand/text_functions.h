// Bounded UTF-16 text functions of the installer stub.
//
// The stub links no runtime library, so it carries these. Every length and
// capacity is in UTF-16 units, and a capacity counts the terminator. A copy or
// append that does not fit fails and leaves the destination holding what it
// held before (an empty string for a failed copy). None of them allocates.
// Letter folding is ASCII only: 'A' to 'Z' fold to 'a' to 'z', nothing else.

#ifndef BREVAND_TEXT_FUNCTIONS_H_
#define BREVAND_TEXT_FUNCTIONS_H_

#include <stddef.h>

namespace brevand {

// The number of units before the first terminator, at most capacity - 1; 0
// when `text` is null or the capacity is below 2.
size_t BoundedLength(const wchar_t* text, size_t capacity);

// Copies `source` with its terminator into `destination`. False when there is
// no destination or the capacity is 0; false with an empty destination when
// the source (with its terminator) does not fit or is null.
bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source);

// Appends `source` to the text in `destination`. On overflow the destination
// keeps its old text and the result is false.
bool BoundedAppend(wchar_t* destination, size_t capacity,
                   const wchar_t* source);

// Whether `text` starts with `prefix`, folding ASCII letters. False when
// either is null; an empty prefix matches.
bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix);

// The first position in `text` where `needle` matches, folding ASCII letters;
// the start of the text for a null or empty needle; null when there is no
// match (or no text).
const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* needle);

// The position right after the last backslash among the first `length` units
// of `path`; `path` itself when `length` is 0 or there is no backslash.
const wchar_t* AfterLastBackslash(const wchar_t* path, size_t length);

// Sets `count` bytes at `buffer` to `value`.
void FillBytes(void* buffer, unsigned char value, size_t count);

}  // namespace brevand

#endif  // BREVAND_TEXT_FUNCTIONS_H_
