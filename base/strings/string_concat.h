// Concatenation of many pieces with one allocation.
//
//   std::string name = ConcatStrings({prefix, ".", suffix});
//   AppendStrings16(&pipe_name, {u"\\\\.\\pipe\\", id});
//
// The total length is computed first and the destination grows once. Pieces
// must not view the destination's own characters: growing may move them,
// and a piece whose first character lies inside the place being written for
// it stops the process. Reentrant; keeps no shared state.
#ifndef BASE_STRINGS_STRING_CONCAT_H_
#define BASE_STRINGS_STRING_CONCAT_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string ConcatStrings(std::initializer_list<std::string_view> pieces);
std::string ConcatStrings(std::span<const std::string_view> pieces);
void AppendStrings(std::string* out,
                   std::initializer_list<std::string_view> pieces);

std::u16string ConcatStrings16(
    std::initializer_list<std::u16string_view> pieces);
std::u16string ConcatStrings16(std::span<const std::u16string_view> pieces);
void AppendStrings16(std::u16string* out,
                     std::initializer_list<std::u16string_view> pieces);

// The workers of the functions above.
void AppendStringsImpl(std::string* out,
                       std::span<const std::string_view> pieces);
void AppendStrings16Impl(std::u16string* out,
                         std::span<const std::u16string_view> pieces);

}  // namespace base

#endif  // BASE_STRINGS_STRING_CONCAT_H_
