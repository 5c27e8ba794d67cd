/*
 * Checks what a captured location holds, how locations print, and the arithmetic of the pair hash.
 * Printing is tested through CreateForTesting, which takes a chosen program counter and so makes
 * the expected text fixed.
 */
#include "base/location.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SourceLocationTest, CaptureDropsThePathPrefixAndRecordsTheCaller) {
  const SourceLocation here = FROM_HERE;
  // GoogleTest compiles the body of a TEST into a method called TestBody, which is what __func__
  // yields here.
  EXPECT_STREQ(here.function_name(), "TestBody");
  EXPECT_STREQ(here.file_name(), "base\\location_unittest.cc");
  // FROM_HERE stands three lines above this one; keep the distance in step when adding lines
  // between them.
  EXPECT_EQ(here.line_number(), __LINE__ - 3);
  EXPECT_NE(here.program_counter(), nullptr);

  const SourceLocation fixed = FIXED_LOCATION("AddObserver", "..\\..\\base\\observer_list.h", 297);
  EXPECT_STREQ(fixed.file_name(), "base\\observer_list.h");
  EXPECT_EQ(fixed.line_number(), 297);
}

TEST(SourceLocationTest, EmptyLocation) {
  const SourceLocation empty;
  EXPECT_EQ(empty.function_name(), nullptr);
  EXPECT_EQ(empty.file_name(), nullptr);
  EXPECT_EQ(empty.line_number(), -1);
  EXPECT_EQ(empty.program_counter(), nullptr);
}

TEST(SourceLocationTest, ToString) {
  const void* pc = reinterpret_cast<const void*>(uintptr_t{0x1234ABCD});
  // A missing function or a missing file is enough to fall back to the address, while a line of -1
  // is printed as it is. The addresses are padded to 16 digits, as %p prints them in a 64-bit
  // Windows build.
  struct Case {
    SourceLocation location;
    const char* expected;
  } cases[] = {
      {SourceLocation(), "pc:0000000000000000"},
      {SourceLocation::CreateForTesting("Run", nullptr, 12, pc), "pc:000000001234abcd"},
      {SourceLocation::CreateForTesting(nullptr, "base\\x.cc", 12, pc), "pc:000000001234abcd"},
      {SourceLocation::CreateForTesting("Join", "base\\threading\\thread.cc", 358, pc),
       "Join@base\\threading\\thread.cc:358"},
      {SourceLocation::CreateForTesting("F", "a.cc", -1, nullptr), "F@a.cc:-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.location.ToString(), c.expected);
  }
}

TEST(SourceLocationTest, HashUint64Pair) {
  // Sets all four 32-bit halves to their maximum. The rows with a single 1 isolate one factor
  // each: 1 << 32 in `a` has a low half of 0 and a high half of 1, which leaves the second factor.
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  struct Case {
    uint64_t a;
    uint64_t b;
    uint64_t expected;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 842304669},
      {uint64_t{1} << 32, 0, 619063811},
      {0, 1, 937041849},
      {0, uint64_t{1} << 32, 3309708029},
      // Each product and the sum wrap modulo 2^64.
      {kAllOnes, kAllOnes, 0x543AF954ABC506AA},
      {0x123456789ABCDEF0, 0x0FEDCBA987654321, 0x4AC8DA6C21C9E676},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashUint64Pair(c.a, c.b), c.expected) << c.a << ", " << c.b;
  }
  // Chained over three words, as interned locations are hashed.
  EXPECT_EQ(HashUint64Pair(HashUint64Pair(2, 1), 3), 0x1EA5349C47493032u);
  // Not symmetric: the halves carry different weights.
  EXPECT_NE(HashUint64Pair(1, 2), HashUint64Pair(2, 1));
  // Also proves that the hash can be evaluated at compile time.
  static_assert(HashUint64Pair(1, 0) == 842304669);
}

}  // namespace
}  // namespace base
