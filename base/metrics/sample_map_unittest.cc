/*
 * Checks the map-based sample set, in which each value is a bucket of its own, reported as min,
 * exclusive max and count. The tests record values at the ends of the int32 range, combine sets by
 * adding, subtracting and extracting, and pass a set through a payload and back. EntriesOf turns a
 * set into a list that can be compared.
 */
#include "base/metrics/sample_map.h"

#include <cstdint>
#include <vector>

#include "base/metrics/test/sample_entries.h"
#include "base/payload_buffer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Entry = test::SampleEntry;
using test::EntriesOf;

TEST(SampleMapTest, EveryValueIsItsOwnBucket) {
  SampleMap samples(3);
  EXPECT_TRUE(samples.IsDefinitelyEmpty());
  samples.Accumulate(INT32_MAX, 1);
  samples.Accumulate(-7, 2);
  samples.Accumulate(-7, 1);
  samples.Accumulate(0, 4);
  samples.Accumulate(0, -4);  // a value counted back to 0 is not iterated

  EXPECT_EQ(samples.id(), 3u);
  EXPECT_EQ(samples.GetCount(-7), 3);
  EXPECT_EQ(samples.GetCount(INT32_MAX), 1);
  EXPECT_EQ(samples.GetCount(0), 0);
  EXPECT_EQ(samples.GetCount(5), 0);
  EXPECT_EQ(samples.TotalCount(), 4);
  // -7 was counted 2 + 1 times, giving -21, and the four zeros add nothing to the sum.
  EXPECT_EQ(samples.sum(), int64_t{INT32_MAX} - 21);
  EXPECT_EQ(samples.redundant_count(), 4);
  // The exclusive upper bound of INT32_MAX does not fit an int32, hence the 64-bit sum.
  EXPECT_EQ(EntriesOf(samples),
            (std::vector<Entry>{{-7, -6, 3}, {INT32_MAX, int64_t{INT32_MAX} + 1, 1}}));
  EXPECT_FALSE(samples.IsDefinitelyEmpty());
}

TEST(SampleMapTest, AddSubtractAndExtract) {
  SampleMap a;
  SampleMap b;
  a.Accumulate(10, 2);
  b.Accumulate(10, 1);
  b.Accumulate(1000000, 5);

  a.Add(b);
  EXPECT_EQ(EntriesOf(a), (std::vector<Entry>{{10, 11, 3}, {1000000, 1000001, 5}}));
  a.Subtract(b);
  // 1000000 went from 5 back to 0 and so drops out of the iteration; 10 keeps 3 - 1 = 2.
  EXPECT_EQ(EntriesOf(a), (std::vector<Entry>{{10, 11, 2}}));
  EXPECT_EQ(a.sum(), 20);
  EXPECT_EQ(a.redundant_count(), 2);

  SampleMap c;
  c.Extract(b);
  EXPECT_EQ(EntriesOf(c), (std::vector<Entry>{{10, 11, 1}, {1000000, 1000001, 5}}));
  EXPECT_TRUE(EntriesOf(b).empty());
  EXPECT_EQ(b.sum(), 0);
  EXPECT_EQ(b.redundant_count(), 0);
  EXPECT_EQ(b.TotalCount(), 0);
}

TEST(SampleMapTest, PayloadRoundTripAndWideEntries) {
  SampleMap written(1);
  written.Accumulate(-3, 2);
  written.Accumulate(2000000000, 1);
  PayloadBuffer buffer;
  written.WriteToPayload(&buffer);

  SampleMap read(1);
  PayloadReader reader(buffer);
  EXPECT_TRUE(read.AddFromPayload(&reader));
  EXPECT_EQ(EntriesOf(read), EntriesOf(written));
  EXPECT_EQ(read.sum(), written.sum());
  EXPECT_EQ(read.redundant_count(), 3);

  // An entry wider than one value does not fit a map; what came before
  // it stays.
  PayloadBuffer wide;
  // After two leading zeros come entries of min, max and count: 4, 5, 1 fits one value, while 5,
  // 9, 1 would span the values 5 to 8.
  wide.WriteInt64(0);
  wide.WriteInt(0);
  wide.WriteInt(4);
  wide.WriteInt64(5);
  wide.WriteInt(1);
  wide.WriteInt(5);
  wide.WriteInt64(9);
  wide.WriteInt(1);
  SampleMap refused;
  PayloadReader wide_reader(wide);
  EXPECT_FALSE(refused.AddFromPayload(&wide_reader));
  EXPECT_EQ(EntriesOf(refused), (std::vector<Entry>{{4, 5, 1}}));
}

}  // namespace
}  // namespace base
