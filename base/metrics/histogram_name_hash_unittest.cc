/*
 * Checks both name hashes against fixed digests and shows that the view's length bounds what is
 * hashed.
 */
#include "base/metrics/histogram_name_hash.h"

#include <string_view>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(HistogramNameHashTest, FirstBytesOfTheDigestReadBigEndian) {
  struct Case {
    std::string_view name;
    uint64_t hash;
  } cases[] = {
      {"abc", 0x900150983CD24FB0},
      {"ThreadController active", 0xBEDDE97385B5BBDF},
      {"", 0xD41D8CD98F00B204},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashHistogramName(c.name), c.hash) << c.name;
    // The 32-bit hash must be the top half: 0x900150983CD24FB0 gives 0x90015098.
    EXPECT_EQ(HashHistogramName32(c.name), static_cast<uint32_t>(c.hash >> 32)) << c.name;
  }
}

TEST(HistogramNameHashTest, HashesEveryByteOfTheView) {
  // The explicit length 3 keeps the embedded null byte and the b after it.
  EXPECT_NE(HashHistogramName(std::string_view("a\0b", 3)), HashHistogramName("a"));
  EXPECT_EQ(HashHistogramName(std::string_view("abcdef", 3)), HashHistogramName("abc"));
}

}  // namespace
}  // namespace base
