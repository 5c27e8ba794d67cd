/*
 * Joins string pieces with a single resize of the target. The public functions, for 8-bit and
 * 16-bit text, pass their pieces as a span to the Impl functions, and both of these run the same
 * template. The Concat forms append to an empty string.
 */
#include "base/strings/string_concat.h"

#include <cstdint>
#include <cstring>

#include "base/check.h"

namespace base {

namespace {

template <typename Char>
void AppendPieces(std::basic_string<Char>* out,
                  std::span<const std::basic_string_view<Char>> pieces) {
  CHECK(pieces.size() <= static_cast<size_t>(PTRDIFF_MAX));
  size_t total = 0;
  for (const auto& piece : pieces) {
    // The sum is checked because a wrapped total would make the target too small for the copies
    // below.
    CHECK(!__builtin_add_overflow(total, piece.size(), &total));
  }
  // With nothing to add, the target is left untouched.
  if (total == 0) return;

  size_t position = out->size();
  out->resize(position + total);
  // Taken after the resize, which may move the characters. Example: "ab" with pieces "c", "" and
  // "de" grows to 5 units, and the writes go to positions 2 and 3.
  Char* data = out->data();
  for (const auto& piece : pieces) {
    // An empty view may have a null pointer, which memmove must not be given.
    if (piece.empty()) continue;
    // The place this piece is written to; the piece must not start in it.
    const uintptr_t first = reinterpret_cast<uintptr_t>(piece.data());
    const uintptr_t place = reinterpret_cast<uintptr_t>(data + position);
    // Compared as integers, since ordering pointers into unrelated objects has no specified
    // result.
    CHECK(first < place || first >= place + piece.size() * sizeof(Char));
    // The count is in bytes, so a char16_t piece of 3 units copies 6.
    std::memmove(data + position, piece.data(), piece.size() * sizeof(Char));
    position += piece.size();
  }
}

}  // namespace

void AppendStringsImpl(std::string* out,
                       std::span<const std::string_view> pieces) {
  AppendPieces(out, pieces);
}

void AppendStrings16Impl(std::u16string* out,
                         std::span<const std::u16string_view> pieces) {
  AppendPieces(out, pieces);
}

std::string ConcatStrings(std::initializer_list<std::string_view> pieces) {
  std::string result;
  // The span only borrows the list's array, which lives until the caller's full expression ends.
  AppendStringsImpl(&result, std::span(pieces.begin(), pieces.size()));
  return result;
}

std::string ConcatStrings(std::span<const std::string_view> pieces) {
  std::string result;
  AppendStringsImpl(&result, pieces);
  return result;
}

void AppendStrings(std::string* out,
                   std::initializer_list<std::string_view> pieces) {
  AppendStringsImpl(out, std::span(pieces.begin(), pieces.size()));
}

std::u16string ConcatStrings16(
    std::initializer_list<std::u16string_view> pieces) {
  std::u16string result;
  AppendStrings16Impl(&result, std::span(pieces.begin(), pieces.size()));
  return result;
}

std::u16string ConcatStrings16(std::span<const std::u16string_view> pieces) {
  std::u16string result;
  AppendStrings16Impl(&result, pieces);
  return result;
}

void AppendStrings16(std::u16string* out,
                     std::initializer_list<std::u16string_view> pieces) {
  AppendStrings16Impl(out, std::span(pieces.begin(), pieces.size()));
}

}  // namespace base
