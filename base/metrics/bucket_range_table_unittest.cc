/*
 * Exercises a table of bucket boundaries and the registry that interns such tables. The first
 * tests pin down the checksum against a bitwise reference, then validity, equality and the index
 * check. The registry tests hand tables over by unique_ptr and compare the raw pointers that come
 * back, because pointer identity shows whether two equal tables ended up as one object.
 */
#include "base/metrics/bucket_range_table.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "base/metrics/test/bucket_range_table_maker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::MakeBucketRangeTable;

TEST(BucketRangeTableTest, NewTableIsZeroedWithoutChecksum) {
  BucketRangeTable table(4);
  EXPECT_EQ(table.size(), 4u);
  // Four entries are the edges of three buckets, so the bucket count is one below the size.
  EXPECT_EQ(table.bucket_count(), 3u);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table.range(i), 0);
  EXPECT_EQ(table.checksum(), 0u);
  // Four zero entries do not checksum to 0 (the register starts at 4).
  EXPECT_FALSE(table.HasValidChecksum());
}

// A bit-at-a-time CRC-32 over the entries' little-endian bytes, started at
// the entry count: an independent reference for the table-driven one.
uint32_t ReferenceChecksum(std::initializer_list<int32_t> entries) {
  // Seeding with the count means {0} starts at 1 and {0, 0} at 2; an empty list returns 0 without
  // a step.
  uint32_t crc = static_cast<uint32_t>(entries.size());
  for (const int32_t entry : entries) {
    for (int shift = 0; shift < 32; shift += 8) {
      // 0x12345678 is fed in as 0x78, 0x56, 0x34, 0x12; -1 gives four 0xFF bytes.
      crc ^= (static_cast<uint32_t>(entry) >> shift) & 0xFF;
      // Each step consumes the lowest bit, so the polynomial is in its bit-reversed form. The
      // register is not inverted at the end, unlike in the common CRC-32.
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return crc;
}

TEST(BucketRangeTableTest, ChecksumVectors) {
  // The standard eleven-bucket exponential table.
  EXPECT_EQ(MakeBucketRangeTable({0, 1, 2, 3, 5, 9, 16, 29, 54, 100, 2147483647})->checksum(),
            0xA4D4A110u);
  EXPECT_EQ(MakeBucketRangeTable({0})->checksum(), ReferenceChecksum({0}));
  EXPECT_EQ(MakeBucketRangeTable({-1, 0x12345678})->checksum(),
            ReferenceChecksum({-1, 0x12345678}));
  EXPECT_EQ(MakeBucketRangeTable({0, 7, 300, 70000, 2147483647})->checksum(),
            ReferenceChecksum({0, 7, 300, 70000, 2147483647}));
  // Entries are folded in little-endian byte order.
  EXPECT_NE(MakeBucketRangeTable({0x01000000})->checksum(),
            MakeBucketRangeTable({0x00000001})->checksum());
  // The entry count seeds the register: a zero entry more changes the sum.
  EXPECT_NE(MakeBucketRangeTable({0, 0})->checksum(), MakeBucketRangeTable({0, 0, 0})->checksum());
}

TEST(BucketRangeTableTest, ChecksumValidity) {
  // With no entries the register keeps its seed of 0, which equals the checksum a new table
  // stores, so this table is valid without an update.
  BucketRangeTable empty(0);
  EXPECT_EQ(empty.CalculateChecksum(), 0u);
  EXPECT_TRUE(empty.HasValidChecksum());
  empty.set_checksum(1);
  EXPECT_FALSE(empty.HasValidChecksum());

  auto table = MakeBucketRangeTable({0, 1, 2147483647});
  EXPECT_TRUE(table->HasValidChecksum());
  // A changed entry invalidates the stored checksum until it is updated.
  table->set_range(1, 2);
  EXPECT_FALSE(table->HasValidChecksum());
  table->UpdateChecksum();
  EXPECT_TRUE(table->HasValidChecksum());
}

TEST(BucketRangeTableTest, Equality) {
  auto a = MakeBucketRangeTable({0, 1, 5, 2147483647});
  auto same = MakeBucketRangeTable({0, 1, 5, 2147483647});
  auto other = MakeBucketRangeTable({0, 1, 6, 2147483647});
  // Agrees with a in its first four entries, so comparing just those would not tell the two apart.
  auto longer = MakeBucketRangeTable({0, 1, 5, 2147483647, 2147483647});
  EXPECT_EQ(a->checksum(), same->checksum());
  EXPECT_TRUE(a->Equals(*same));
  EXPECT_FALSE(a->Equals(*other));
  EXPECT_FALSE(a->Equals(*longer));
  // Same entries, a stale checksum: not equal.
  same->set_checksum(same->checksum() + 1);
  EXPECT_FALSE(a->Equals(*same));
  // Equal checksums alone are not enough.
  other->set_checksum(a->checksum());
  EXPECT_FALSE(a->Equals(*other));
}

TEST(BucketRangeTableDeathTest, IndexOutOfRangeStops) {
  BucketRangeTable table(3);
  // Index 3 is the first one past the entries 0 to 2. Each death statement runs in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(table.range(3), "Check failed: index < entries_\\.size\\(\\)");
  EXPECT_DEATH(table.set_range(3, 1), "Check failed: index < entries_\\.size\\(\\)");
}

TEST(RangeTableRegistryTest, EqualTablesShareOneEntry) {
  RangeTableRegistry registry;
  auto first = MakeBucketRangeTable({0, 1, 2, 3, 5, 9, 16, 29, 54, 100, 2147483647});
  // Taken before the move, which leaves first null.
  const BucketRangeTable* first_pointer = first.get();
  EXPECT_EQ(registry.RegisterOrFind(std::move(first)), first_pointer);
  // An equal table in a separate allocation must yield the pointer already held.
  EXPECT_EQ(registry.RegisterOrFind(
                MakeBucketRangeTable({0, 1, 2, 3, 5, 9, 16, 29, 54, 100, 2147483647})),
            first_pointer);
  const BucketRangeTable* different =
      registry.RegisterOrFind(MakeBucketRangeTable({0, 10, 2147483647}));
  EXPECT_NE(different, first_pointer);
  EXPECT_EQ(registry.AllTables().size(), 2u);
  EXPECT_EQ(registry.tables().size(), 2u);
}

TEST(RangeTableRegistryTest, CollidingChecksumsStayDistinct) {
  // Two valid tables whose checksums collide.
  auto a = MakeBucketRangeTable({0, 10653, 2360855, 2147483647});
  auto b = MakeBucketRangeTable({0, 11482, 2925688, 2147483647});
  // ASSERT ends the test here if a sum differs, since without a collision the checks below would
  // prove nothing about one.
  ASSERT_EQ(a->checksum(), 0x610097CCu);
  ASSERT_EQ(b->checksum(), 0x610097CCu);
  EXPECT_FALSE(a->Equals(*b));

  RangeTableRegistry registry;
  const BucketRangeTable* held_a = registry.RegisterOrFind(std::move(a));
  const BucketRangeTable* held_b = registry.RegisterOrFind(std::move(b));
  EXPECT_NE(held_a, held_b);
  EXPECT_EQ(held_a->range(1), 10653);
  EXPECT_EQ(held_b->range(1), 11482);
  std::vector<const BucketRangeTable*> all = registry.AllTables();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), held_a), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), held_b), all.end());
  // A third table equal to one of them finds it, not the other.
  EXPECT_EQ(registry.RegisterOrFind(MakeBucketRangeTable({0, 11482, 2925688, 2147483647})), held_b);
}

TEST(RangeTableRegistryTest, ReleaseAllEmptiesAndAcceptsAgain) {
  RangeTableRegistry registry;
  for (int32_t i = 1; i <= 40; ++i) {
    registry.RegisterOrFind(MakeBucketRangeTable({0, i, 2147483647}));
  }
  EXPECT_EQ(registry.AllTables().size(), 40u);
  // With 40 tables held, a load factor of at most 1 means at least 40 hash slots.
  EXPECT_LE(registry.tables().load_factor(), 1.0f);
  registry.ReleaseAll();
  EXPECT_TRUE(registry.AllTables().empty());
  // Equal to the table registered for i = 1. Had that one survived the release, its pointer would
  // come back instead of this one.
  auto again = MakeBucketRangeTable({0, 1, 2147483647});
  const BucketRangeTable* pointer = again.get();
  EXPECT_EQ(registry.RegisterOrFind(std::move(again)), pointer);
}

}  // namespace
}  // namespace base
