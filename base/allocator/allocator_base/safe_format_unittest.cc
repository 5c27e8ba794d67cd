/*
 * Tests the formatter with a table of formats and arguments, then with enormous widths, and
 * finally the search for the last of a set of characters. Each table row goes through Format,
 * which returns the reported length and the stored text separately. Both are compared, because
 * under truncation the length describes the complete output and the text only what fitted.
 */
#include "base/allocator/allocator_base/safe_format.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

struct Formatted {
  int64_t length;
  std::string text;
};

// The buffer is filled with 'Z' first, so a call that must write nothing can be recognised: for a
// negative length there is no terminator to rely on, and only the first byte is returned. `size`
// must not exceed the 128 bytes of the buffer.
Formatted Format(int64_t size, const char* format, std::vector<SafeFormatArg> arguments) {
  char buffer[128];
  std::memset(buffer, 'Z', sizeof(buffer));
  const int64_t length =
      SafeFormat(buffer, size, format, arguments.empty() ? nullptr : arguments.data(),
                 arguments.size());
  return {length, length < 0 ? std::string(buffer, 1) : std::string(buffer)};
}

TEST(SafeFormatTest, Table) {
  // Supplies a pointer that is not to char, and so an argument of kind kPointer.
  int dummy = 0;
  // The typed null makes a kString argument, while a bare 0 in a row becomes a 4-byte signed
  // integer. The table checks both forms of null.
  const char* null_text = nullptr;
  struct Case {
    const char* name;
    int64_t size;
    const char* format;
    std::vector<SafeFormatArg> arguments;
    int64_t length;
    const char* text;
  };
  // In the huge width row, twenty nines exceed the largest width, so the first directive prints as
  // "%d" but uses up the 1, and the second prints 2. With size 10 only 9 of the 20 characters are
  // stored, "-92233720". With size 4, "%10d" stores three blanks and its digit is only counted.
  const Case cases[] = {
      {"plain text", 64, "abc", {}, 3, "abc"},
      {"percent", 64, "100%% sure", {}, 9, "100% sure"},
      {"percent at the end", 64, "50%", {}, 3, "50%"},
      {"decimal", 64, "%d|%d", {42, -42}, 6, "42|-42"},
      {"blank width", 64, "%5d", {42}, 5, "   42"},
      {"zero width with sign", 64, "%05d", {-42}, 5, "-0042"},
      {"blank width with sign", 64, "%5d", {-42}, 5, "  -42"},
      {"most negative", 64, "%d", {std::numeric_limits<int64_t>::min()}, 20,
       "-9223372036854775808"},
      {"largest unsigned", 64, "%d", {std::numeric_limits<uint64_t>::max()}, 20,
       "18446744073709551615"},
      {"hex of a negative 32-bit", 64, "%x", {int32_t{-1}}, 8, "ffffffff"},
      {"hex of a negative 8-bit", 64, "%X", {int8_t{-2}}, 2, "FE"},
      {"hex of a negative 64-bit", 64, "%x", {int64_t{-1}}, 16, "ffffffffffffffff"},
      {"octal", 64, "%o", {8u}, 2, "10"},
      {"upper hex with zeros", 64, "%06X", {0xabcu}, 6, "000ABC"},
      {"pointer", 64, "%p", {reinterpret_cast<void*>(0xab)}, 4, "0xAB"},
      {"pointer with zeros", 64, "%08p", {reinterpret_cast<void*>(0xab)}, 8, "0x0000AB"},
      {"pointer with blanks", 64, "%6p", {reinterpret_cast<void*>(0xab)}, 6, "  0xAB"},
      {"null pointer as 0", 64, "%p", {0}, 3, "0x0"},
      {"pointer from a string", 64, "%p", {reinterpret_cast<const char*>(0x10)}, 4, "0x10"},
      {"character", 64, "[%c]", {'x'}, 3, "[x]"},
      {"padded character", 64, "[%3c]", {'x'}, 5, "[  x]"},
      {"zero width pads a character with blanks", 64, "[%03c]", {'x'}, 5, "[  x]"},
      {"NUL character ends the output", 64, "a%cb", {0}, 1, "a"},
      {"string", 64, "<%s>", {"hi"}, 4, "<hi>"},
      {"padded string", 64, "%4s", {"hi"}, 4, "  hi"},
      {"zero width pads a string with blanks", 64, "%04s", {"hi"}, 4, "  hi"},
      {"null string", 64, "%s", {null_text}, 6, "<NULL>"},
      {"null string as 0", 64, "%s", {0}, 6, "<NULL>"},
      {"unknown conversion uses no argument", 64, "%u %d", {7}, 4, "%u 7"},
      {"other unknowns", 64, "%i%f", {1}, 4, "%i%f"},
      {"missing argument", 64, "%d %s", {1}, 4, "1 %s"},
      {"wrong kind is used up", 64, "%d %d", {"text", 5}, 4, "%d 5"},
      {"string for %x", 64, "%x", {"text"}, 2, "%x"},
      {"pointer for %s", 64, "%s", {&dummy}, 2, "%s"},
      {"integer for %p", 64, "%p", {5}, 2, "%p"},
      {"huge width prints the directive", 64, "%99999999999999999999d|%d", {1, 2}, 4, "%d|2"},
      {"size 1 keeps only the terminator", 1, "hello", {}, 5, ""},
      {"truncation keeps leading digits", 10, "%d", {std::numeric_limits<int64_t>::min()}, 20,
       "-92233720"},
      {"truncated padding is still counted", 4, "%10d", {1}, 10, "   "},
      {"zero size", 0, "x", {}, -1, "Z"},
      {"negative size", -5, "x", {}, -1, "Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Formatted result = Format(c.size, c.format, c.arguments);
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(result.text, c.text);
  }
}

// A width far beyond any buffer is counted, not generated.
TEST(SafeFormatTest, EnormousPaddingIsCountedQuickly) {
  char buffer[8];
  // The output would be 999999999999 blanks and the 7. The buffer takes seven of the blanks, so
  // the digit itself is never stored.
  EXPECT_EQ(SafeFormatTo(buffer, sizeof(buffer), "%1000000000000d", 7), 1000000000000);
  EXPECT_STREQ(buffer, "       ");
  // This width equals the largest length allowed, so it is still accepted. Padding the empty
  // string reaches the cap and stops the output, and the "x" after it adds nothing.
  EXPECT_EQ(SafeFormatTo(buffer, sizeof(buffer), "%9223372036854775806s%s", "", "x"),
            0x7FFFFFFFFFFFFFFE);
}

TEST(FindLastOfCharsTest, Table) {
  struct Case {
    const char* text;
    const char* characters;
    size_t position;
  };
  // Either separator may come last: in both of the first rows the later one stands at index 3. An
  // empty text and an empty set of characters find nothing, and a match at index 0 must not be
  // taken for no match.
  const Case cases[] = {
      {"a\\b/c.txt", "\\/", 3},
      {"a/b\\c.txt", "\\/", 3},
      {"c.txt", "\\/", kNoPosition},
      {"", "\\/", kNoPosition},
      {"abc", "", kNoPosition},
      {"/", "/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindLastOfChars(c.text, c.characters), c.position);
  }
}

}  // namespace
}  // namespace base::allocator
