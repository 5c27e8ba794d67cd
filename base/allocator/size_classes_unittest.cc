/*
 * Checks the size arithmetic against hand-worked tables and by recomputing results over whole
 * ranges. Each step feeds the next: slot sizes give the lookup its targets, a slot size decides
 * the span length, and the reciprocal turns an offset in such a span back into a slot index. The
 * tests share no state and need no order.
 */
#include "base/allocator/size_classes.h"

#include <cstdint>

#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(SizeClassesTest, SizeTableSteps) {
  // Sixteen sizes by 16 up to 256, then eight per power-of-two range in
  // steps of an eighth of the power, and seven in the last range.
  EXPECT_EQ(BucketSlotSize(0), 16u);
  EXPECT_EQ(BucketSlotSize(15), 256u);
  EXPECT_EQ(BucketSlotSize(16), 288u);
  EXPECT_EQ(BucketSlotSize(23), 512u);
  EXPECT_EQ(BucketSlotSize(24), 576u);
  EXPECT_EQ(BucketSlotSize(71), 32768u);
  EXPECT_EQ(BucketSlotSize(103), 524288u);
  EXPECT_EQ(BucketSlotSize(104), 589824u);
  EXPECT_EQ(BucketSlotSize(109), 917504u);
  EXPECT_EQ(BucketSlotSize(110), 983040u);
  for (size_t i = 1; i < kSizeClassCount; ++i) {
    // The lookup table is built by scanning for the first size that is large enough, which is the
    // smallest such size only while the table ascends.
    ASSERT_GT(BucketSlotSize(i), BucketSlotSize(i - 1)) << i;
    ASSERT_EQ(BucketSlotSize(i) % 16, 0u) << i;
  }
}

TEST(SizeClassesTest, RequestSizeToBucket) {
  struct Case {
    size_t size;
    size_t index;
    uint32_t slot_size;
  };
  // 129 shows the rounding: bit length 8 gives shift 4 and bits 0, and the nonzero low bits add
  // one, so entry 65 stands for 144, whose even index 8 becomes 9. The last row, all ones, carries
  // into entry 520, the end of the lookup table.
  const Case kCases[] = {
      {1, 0, 16},          {15, 0, 16},         {16, 0, 16},          {17, 1, 32},
      {127, 7, 128},       {128, 7, 128},       {129, 9, 160},  // 144 is skipped above 128
      {144, 9, 160},       {160, 9, 160},       {145, 9, 160},        {161, 11, 192},
      {256, 15, 256},      {257, 17, 320},      {288, 17, 320},       {320, 17, 320},
      {321, 19, 384},      {512, 23, 512},      {513, 25, 640},       {4096, 47, 4096},
      {4097, 49, 5120},    {32768, 71, 32768},  {32769, 73, 40960},   {917504, 109, 917504},
      {917505, 110, 983040}, {983040, 110, 983040}, {983041, 128, 0}, {1u << 20, 128, 0},
      {size_t{1} << 40, 128, 0}, {~size_t{0}, 128, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    const size_t index = BucketIndexForSize(c.size);
    EXPECT_EQ(index, c.index);
    // Index 128 lies past the 111 table entries, so a slot size may be read only for real buckets;
    // the 0 in the direct mapping rows is never compared.
    if (index != kDirectMapBucketIndex) {
      EXPECT_EQ(BucketSlotSize(index), c.slot_size);
    }
  }
}

// The table lookup agrees everywhere with the definition: the smallest used
// size class that holds the request.
TEST(SizeClassesTest, LookupMatchesTheSmallestUsedClass) {
  size_t expected = 0;
  for (size_t size = 1; size <= kMaxBucketedSize + 16; ++size) {
    while (expected < kSizeClassCount &&
           (BucketSlotSize(expected) < size ||
            (size > 128 && expected < kSizeClassCount - 1 && expected % 2 == 0))) {
      ++expected;
    }
    const size_t want = expected < kSizeClassCount ? expected : kDirectMapBucketIndex;
    ASSERT_EQ(BucketIndexForSize(size), want) << size;
  }
}

TEST(SizeClassesTest, SpanPages) {
  struct Case {
    uint32_t slot_size;
    uint8_t pages;
    uint32_t slots;
  };
  const Case kCases[] = {
      {16, 4, 1024},    {48, 12, 1024},  {80, 15, 768},    {112, 16, 585},
      {224, 7, 128},    {288, 9, 128},   {4096, 4, 4},     {16384, 4, 1},
      {65536, 16, 1},   {73728, 18, 1},  {983040, 240, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "slot size " << c.slot_size);
    const uint8_t pages = ChooseSpanPages(c.slot_size);
    EXPECT_EQ(pages, c.pages);
    // The division drops the tail: 65536 / 112 gives 585 slots and leaves 16 bytes unused.
    EXPECT_EQ(pages * kSystemPageSize / c.slot_size, c.slots);
  }
  EXPECT_EQ(SpanPagesForSystemPages(4), 1u);
  EXPECT_EQ(SpanPagesForSystemPages(9), 3u);
  EXPECT_EQ(SpanPagesForSystemPages(240), 60u);
}

// Every bucket's span holds at most 1024 slots, and the reciprocal gives the
// exact slot index at every slot boundary of the span (and one byte before).
TEST(SizeClassesTest, ReciprocalIsExactInEverySpan) {
  for (size_t i = 0; i < kSizeClassCount; ++i) {
    const uint32_t size = BucketSlotSize(i);
    SCOPED_TRACE(testing::Message() << "slot size " << size);
    const uint64_t reciprocal = SlotSizeReciprocal(size);
    const uint64_t span_bytes = uint64_t{ChooseSpanPages(size)} * kSystemPageSize;
    const uint64_t slots = span_bytes / size;
    ASSERT_LE(slots, kMaxSlotsPerSpan);
    for (uint64_t slot = 0; slot < slots; ++slot) {
      const uint64_t offset = slot * size;
      ASSERT_EQ((offset * reciprocal) >> kReciprocalShift, slot);
      // The reciprocal is rounded up, so a slot's first byte cannot fall short of its index; its
      // last byte is where the surplus would first spill into the next slot.
      ASSERT_EQ(((offset + size - 1) * reciprocal) >> kReciprocalShift, slot);
    }
  }
}

// 1 MiB is 256 system pages, one more than the uint8_t result can hold.
TEST(SizeClassesDeathTest, SpanPagesOfAMebibyteSlotStop) {
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        ChooseSpanPages(1u << 20);
      },
      "stopped with eax");
}

}  // namespace
}  // namespace base::allocator
