/*
 * Checks bucketed sample counting from a single packed word up to a full counts array. A vector
 * starts with one 32-bit word holding a bucket and a count, and moves to per-bucket counts once
 * that word cannot represent the samples. Samples go in through Accumulate, through Add, Subtract
 * and Extract between sets, or from a payload, and are read back as entries, totals, sum and
 * redundant count. Later tests put the sum, redundant count and word in an external metadata
 * record, then race threads over the move from word to counts.
 */
#include "base/metrics/sample_vector.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/metrics/histogram_functions.h"
#include "base/metrics/test/bucket_range_table_maker.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/metrics/test/sample_entries.h"
#include "base/payload_buffer.h"
#include "base/test/run_concurrently.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Exponential 1 .. 100 with 10 buckets.
std::unique_ptr<BucketRangeTable> ExponentialTable() {
  // Eleven boundaries make ten buckets: bucket i covers [entry i, entry i + 1). So 5 falls in
  // bucket 4, which is [5, 9), and the last bucket is [100, INT32_MAX).
  return test::MakeBucketRangeTable({0, 1, 2, 3, 5, 9, 16, 29, 54, 100, INT32_MAX});
}

// Every integer 0 .. 13 its own bucket (linear 1 .. 13 with 14 buckets).
std::unique_ptr<BucketRangeTable> DenseTable() {
  // The last bucket is [13, INT32_MAX), so value and bucket index agree only up to 13; 14 still
  // lands in bucket 13.
  return test::MakeBucketRangeTable({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, INT32_MAX});
}

using Entry = test::SampleEntry;
using test::EntriesOf;

// The vectors are given a raw pointer to the table. As a fixture member it outlives the vectors
// local to a test body.
class SampleVectorTest : public testing::Test {
 protected:
  const std::unique_ptr<BucketRangeTable> table_ = ExponentialTable();
};

TEST_F(SampleVectorTest, FirstSampleStaysInTheSingleSample) {
  SampleVector samples(1, table_.get());
  EXPECT_TRUE(samples.IsDefinitelyEmpty());
  samples.Accumulate(5, 1);

  // One bucket with a small count fits the packed word, so no counts array is needed yet.
  EXPECT_FALSE(samples.HasCountsForTesting());
  EXPECT_FALSE(samples.IsDefinitelyEmpty());
  EXPECT_EQ(samples.GetCount(5), 1);
  EXPECT_EQ(samples.GetCount(8), 1);  // same bucket [5, 9)
  EXPECT_EQ(samples.GetCount(9), 0);
  EXPECT_EQ(samples.TotalCount(), 1);
  EXPECT_EQ(samples.sum(), 5);
  EXPECT_EQ(samples.redundant_count(), 1);

  // The iterator must also work without a counts array. It then yields one entry with the bounds
  // of the bucket, not the sample value, and is done after one step.
  std::unique_ptr<SampleCountIterator> it = samples.Iterate();
  ASSERT_FALSE(it->Done());
  Entry entry{};
  it->Get(&entry.min, &entry.max, &entry.count);
  EXPECT_EQ(entry, (Entry{5, 9, 1}));
  size_t index = 0;
  ASSERT_TRUE(it->GetBucketIndex(&index));
  EXPECT_EQ(index, 4u);
  it->Next();
  EXPECT_TRUE(it->Done());
}

TEST_F(SampleVectorTest, SecondBucketMountsCountsAndDisablesTheSingleSample) {
  SampleVector samples(1, table_.get());
  samples.Accumulate(5, 3);
  // 11 belongs to bucket 5, [9, 16), while the word already holds bucket 4. One word can name only
  // one bucket, so this call forces the counts array.
  samples.Accumulate(11, 2);

  EXPECT_TRUE(samples.HasCountsForTesting());
  // All bits set marks the word as disabled, which keeps later samples from going back into it
  // once the counts exist.
  EXPECT_EQ(samples.SingleSampleWordForTesting(), 0xFFFFFFFFu);
  EXPECT_EQ(samples.CountAtIndexForTesting(4), 3);  // moved over from the single sample
  EXPECT_EQ(samples.CountAtIndexForTesting(5), 2);
  EXPECT_EQ(samples.TotalCount(), 5);
  // The sum is built from the sample values, 15 + 22 = 37, not from bucket minimums.
  EXPECT_EQ(samples.sum(), 5 * 3 + 11 * 2);
  EXPECT_EQ(EntriesOf(samples), (std::vector<Entry>{{5, 9, 3}, {9, 16, 2}}));
  EXPECT_FALSE(samples.IsDefinitelyEmpty());
}

// The word has 16 bits for the count, so 65535 is the last total it can hold. The limit applies to
// the running total: 60000 + 5535 still fits, 65535 + 1 does not.
TEST_F(SampleVectorTest, SingleSampleHoldsAtMost65535) {
  struct Case {
    int32_t first;
    int32_t second;
    bool mounted;
    int32_t total;
  };
  for (const Case& c : {Case{65535, 0, false, 65535}, Case{65536, 0, true, 65536},
                        Case{65535, 1, true, 65536}, Case{60000, 5535, false, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.second);
    SampleVector samples(1, table_.get());
    samples.Accumulate(3, c.first);
    // 3 and 4 share bucket [3, 5), so a mount here can come only from the count, not from a change
    // of bucket.
    if (c.second != 0) samples.Accumulate(4, c.second);
    EXPECT_EQ(samples.HasCountsForTesting(), c.mounted);
    EXPECT_EQ(samples.TotalCount(), c.total);
    EXPECT_EQ(samples.GetCount(3), c.total);
  }
}

TEST(SingleSampleTest, AccumulateRules) {
  struct Case {
    const char* what;
    uint32_t setup_bucket;
    int32_t setup_count;  // 0: leave empty
    bool disable;
    size_t bucket;
    int32_t count;
    bool result;
    // The count sits in the upper 16 bits and the bucket in the lower 16: bucket 3 with count 5 is
    // 0x00050003. A refused call must leave the word as it was.
    uint32_t word;
  };
  // Two rows need care. Subtracting down to zero leaves the bucket bits behind, giving 0x00000003.
  // Bucket 0xFFFF with count 65534 + 1 would give 0xFFFFFFFF, the disabled marker, so that
  // addition is refused although both halves fit in 16 bits.
  const Case cases[] = {
      {"zero count on an empty word", 0, 0, false, 3, 0, true, 0},
      {"first sample", 0, 0, false, 3, 5, true, 0x00050003},
      {"bucket above 16 bits", 0, 0, false, 65536, 1, false, 0},
      {"count above 65535", 0, 0, false, 3, 65536, false, 0},
      {"count below -65535", 0, 0, false, 3, -65536, false, 0},
      {"another bucket", 3, 5, false, 4, 1, false, 0x00050003},
      {"subtracting what is held", 3, 5, false, 3, -5, true, 0x00000003},
      {"subtracting more than held", 3, 5, false, 3, -6, false, 0x00050003},
      {"adding past 65535", 3, 65530, false, 3, 6, false, 0xFFFA0003},
      {"a word that would read as disabled", 0xFFFF, 65534, false, 0xFFFF, 1, false, 0xFFFEFFFF},
      {"a disabled word", 0, 0, true, 3, 1, false, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SingleSample sample;
    if (c.setup_count != 0) {
      ASSERT_TRUE(sample.Accumulate(c.setup_bucket, c.setup_count));
    }
    // Disabling replaces the whole word with the marker, and from then on even a fitting sample is
    // refused.
    if (c.disable) sample.ExtractAndDisable();
    EXPECT_EQ(sample.Accumulate(c.bucket, c.count), c.result);
    EXPECT_EQ(sample.raw(), c.word);
  }
}

TEST(SingleSampleTest, ExtractionKeepsOrEndsTheWord) {
  SingleSample sample;
  ASSERT_TRUE(sample.Accumulate(7, 2));
  EXPECT_EQ(sample.Load(), 0x00020007u);
  EXPECT_EQ(sample.Extract(), 0x00020007u);
  EXPECT_EQ(sample.raw(), 0u);
  EXPECT_FALSE(sample.IsDisabled());
  // Extract clears the bucket along with the count, so a different bucket is accepted now.
  ASSERT_TRUE(sample.Accumulate(9, 1));  // usable again

  EXPECT_EQ(sample.ExtractAndDisable(), 0x00010009u);
  EXPECT_TRUE(sample.IsDisabled());
  // Load and both extractions report a disabled word as 0, so the marker cannot be mistaken for a
  // bucket with a count. Extract must not re-enable the word either.
  EXPECT_EQ(sample.Load(), 0u);
  EXPECT_EQ(sample.Extract(), 0u);
  EXPECT_EQ(sample.ExtractAndDisable(), 0u);
  EXPECT_TRUE(sample.IsDisabled());
}

TEST(BucketIndexTest, DirectAndBisectedLookups) {
  struct Case {
    int32_t value;
    size_t bucket;
  };
  const std::unique_ptr<BucketRangeTable> dense = DenseTable();
  SampleVector dense_samples(1, dense.get());
  // Values above 13 all share the open-ended last bucket, up to INT32_MAX - 1.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{7, 7}, Case{13, 13}, Case{14, 13},
                        Case{INT32_MAX - 1, 13}}) {
    EXPECT_EQ(dense_samples.BucketIndex(c.value), c.bucket) << c.value;
  }
  const std::unique_ptr<BucketRangeTable> exponential = ExponentialTable();
  SampleVector exponential_samples(1, exponential.get());
  // A value belongs to the last bucket whose minimum does not exceed it. The rows sit on both
  // sides of boundaries: 8 is still in [5, 9) while 9 starts bucket 5, and 99 is in bucket 8 while
  // 100 starts bucket 9.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{4, 3}, Case{5, 4}, Case{8, 4},
                        Case{9, 5}, Case{99, 8}, Case{100, 9}, Case{INT32_MAX - 1, 9}}) {
    EXPECT_EQ(exponential_samples.BucketIndex(c.value), c.bucket) << c.value;
  }
}

TEST(BucketIndexDeathTest, ValuesOutsideTheTableStop) {
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable();
  SampleVector samples(1, table.get());
  // The table covers [0, INT32_MAX), with the upper end excluded, so both neighbours of that range
  // fail the check instead of being clamped into an edge bucket.
  EXPECT_DEATH(samples.BucketIndex(-1), "Check failed");
  EXPECT_DEATH(samples.BucketIndex(INT32_MAX), "Check failed");
}

TEST(SampleVectorDeathTest, TableOfOneEntryStops) {
  const std::unique_ptr<BucketRangeTable> table = test::MakeBucketRangeTable({0});
  // A bucket needs a lower and an upper boundary, so a single entry describes no bucket at all.
  EXPECT_DEATH(SampleVector(1, table.get()), "Check failed");
}

TEST_F(SampleVectorTest, AddAndSubtractCombineSets) {
  SampleVector a(1, table_.get());
  SampleVector b(1, table_.get());
  a.Accumulate(1, 2);
  a.Accumulate(20, 1);
  b.Accumulate(20, 4);
  b.Accumulate(60, 1);

  // Bucket [16, 29) exists in both sets and gets 1 + 4 = 5, while [54, 100) comes only from b. The
  // redundant count becomes 3 + 5 = 8.
  a.Add(b);
  EXPECT_EQ(EntriesOf(a), (std::vector<Entry>{{1, 2, 2}, {16, 29, 5}, {54, 100, 1}}));
  EXPECT_EQ(a.sum(), 2 + 20 + 80 + 60);
  EXPECT_EQ(a.redundant_count(), 8);

  // Subtracting b undoes the addition: the sum goes from 162 to 22. Bucket [54, 100) drops to zero
  // and must vanish from the entries rather than show up with count 0.
  a.Subtract(b);
  EXPECT_EQ(EntriesOf(a), (std::vector<Entry>{{1, 2, 2}, {16, 29, 1}}));
  EXPECT_EQ(a.sum(), 22);
  EXPECT_EQ(a.redundant_count(), 3);
}

TEST_F(SampleVectorTest, AddingASingleEntryKeepsTheSingleSample) {
  SampleVector source(1, table_.get());
  source.Accumulate(30, 4);
  SampleVector target(1, table_.get());
  // A source with one entry fits the target's packed word, so merging small sets costs no counts
  // array. The second Add hits the same bucket and raises the count from 4 to 8.
  target.Add(source);
  EXPECT_FALSE(target.HasCountsForTesting());
  EXPECT_EQ(target.GetCount(30), 4);
  target.Add(source);
  EXPECT_FALSE(target.HasCountsForTesting());
  EXPECT_EQ(target.GetCount(30), 8);
}

TEST_F(SampleVectorTest, ExtractLeavesTheSourceEmpty) {
  // This source has two buckets in use and therefore a counts array; the one further down still
  // uses its packed word. Extract has to empty both forms.
  SampleVector mounted(1, table_.get());
  mounted.Accumulate(1, 2);
  mounted.Accumulate(70, 3);
  SampleVector target(1, table_.get());
  target.Extract(mounted);
  EXPECT_EQ(mounted.sum(), 0);
  EXPECT_EQ(mounted.redundant_count(), 0);
  EXPECT_EQ(mounted.TotalCount(), 0);
  EXPECT_TRUE(EntriesOf(mounted).empty());
  EXPECT_EQ(EntriesOf(target), (std::vector<Entry>{{1, 2, 2}, {54, 100, 3}}));
  // 1 * 2 + 70 * 3 = 212.
  EXPECT_EQ(target.sum(), 2 + 210);

  SampleVector single(1, table_.get());
  single.Accumulate(4, 6);
  target.Extract(single);
  // A zero word can take samples again, while the disabled marker would force the next sample into
  // a counts array.
  EXPECT_EQ(single.SingleSampleWordForTesting(), 0u);  // emptied, not disabled
  EXPECT_TRUE(single.IsDefinitelyEmpty());
  EXPECT_EQ(target.GetCount(4), 6);
}

TEST_F(SampleVectorTest, EntriesOfAnotherLayoutAreRefusedWithCrashKeys) {
  const std::unique_ptr<BucketRangeTable> other =
      test::MakeBucketRangeTable({0, 1, 2, 4, 8, 16, 32, INT32_MAX});
  SampleVector source(1, other.get());
  source.Accumulate(4, 1);   // [4, 8)
  source.Accumulate(20, 1);  // [16, 32)
  SampleVector target(1, table_.get());

  test::TestCrashKeyStore& keys = test::TestCrashKeyStore::Get();
  std::unique_ptr<SampleCountIterator> it = source.Iterate();
  // The minimum 4 falls in the target's bucket [3, 5), whose bounds differ from the entry's [4,
  // 8). The entry is refused rather than counted in a bucket that covers other values. The keys
  // describe this first entry, which shows that the merge stops there.
  EXPECT_FALSE(target.AddSubtract(it.get(), HistogramSampleSet::ADD));
  EXPECT_EQ(keys.ValueOf("SampleVector-min"), "4");
  EXPECT_EQ(keys.ValueOf("SampleVector-max"), "8");
  EXPECT_EQ(keys.ValueOf("SampleVector-range_min"), "3");
  EXPECT_EQ(keys.ValueOf("SampleVector-range_max"), "5");
  EXPECT_EQ(target.TotalCount(), 0);
}

TEST_F(SampleVectorTest, NegativeBucketBroughtBackIsReported) {
  constexpr char kReason[] = "Yarbo.NegativeSamples.Reason";
  constexpr char kIncrement[] = "Yarbo.NegativeSamples.Increment";
  constexpr char kOwner[] = "Yarbo.NegativeSamples.Histogram";
  // The owner is reported as an int32 sample, so only the low 32 bits of the id are used:
  // 0x00ABCDEF here.
  constexpr uint64_t kId = 0x12345678'00ABCDEFull;
  // These report histograms are looked up by name and may already hold samples, so the test
  // compares against starting counts instead of zero.
  const int32_t reasons = test::HistogramSampleCount(kReason, 8);
  const int32_t increments = test::HistogramSampleCount(kIncrement, 3);
  const int32_t owners = test::HistogramSampleCount(kOwner, 0x00ABCDEF);

  SampleVector samples(kId, table_.get());
  samples.Accumulate(5, 1);
  SampleVector more(kId, table_.get());
  more.Accumulate(5, 3);
  samples.Subtract(more);  // 1 - 3 does not fit the single sample
  EXPECT_TRUE(samples.HasCountsForTesting());
  // The word cannot go below zero, so the held 1 moves into the counts array and the subtraction
  // is applied there: 1 - 3 = -2.
  EXPECT_EQ(samples.CountAtIndexForTesting(4), -2);

  // A new count in [0, increment) means that the count before the addition was negative, which is
  // how the report is triggered.
  samples.Accumulate(5, 3);  // -2 + 3 = 1, inside [0, 3)
  EXPECT_EQ(test::HistogramSampleCount(kReason, 8), reasons + 1);
  EXPECT_EQ(test::HistogramSampleCount(kIncrement, 3), increments + 1);
  EXPECT_EQ(test::HistogramSampleCount(kOwner, 0x00ABCDEF), owners + 1);

  // The new count 2 lies outside [0, 1), so no second report is made.
  samples.Accumulate(5, 1);  // 1 + 1: never was negative
  EXPECT_EQ(test::HistogramSampleCount(kReason, 8), reasons + 1);
}

TEST_F(SampleVectorTest, OverflowWrapsWithoutAReport) {
  const int32_t reasons = test::HistogramSampleCount("Yarbo.NegativeSamples.Reason", 8);
  SampleVector samples(1, table_.get());
  // This count is far above 65535 and goes straight to the counts array. INT32_MAX is not inside
  // [0, INT32_MAX), so it triggers no report.
  samples.Accumulate(5, INT32_MAX);
  samples.Accumulate(5, 1);
  // INT32_MAX + 1 wraps to INT32_MIN. That is negative and so outside [0, 1), and the
  // negative-count report stays quiet.
  EXPECT_EQ(samples.CountAtIndexForTesting(4), INT32_MIN);
  EXPECT_EQ(test::HistogramSampleCount("Yarbo.NegativeSamples.Reason", 8), reasons);
}

// Payloads -------------------------------------------------------------------

TEST_F(SampleVectorTest, PayloadRoundTripReadsBackEqual) {
  SampleVector written(1, table_.get());
  written.Accumulate(0, 1);
  written.Accumulate(7, 40);
  written.Accumulate(120, 2);
  written.Accumulate(INT32_MAX - 1, 1);  // the bucket of 120 as well
  PayloadBuffer buffer;
  written.WriteToPayload(&buffer);
  // The header is an 8-byte sum and a 4-byte redundant count. Each entry takes 16 bytes: a 4-byte
  // minimum, an 8-byte maximum and a 4-byte count. Four samples give three entries because two
  // share [100, INT32_MAX), so the size is 60 bytes.
  EXPECT_EQ(buffer.payload_size(), 12u + 3 * 16);

  SampleVector read(1, table_.get());
  PayloadReader reader(buffer);
  EXPECT_TRUE(read.AddFromPayload(&reader));
  EXPECT_EQ(read.sum(), written.sum());
  EXPECT_EQ(read.redundant_count(), written.redundant_count());
  EXPECT_EQ(EntriesOf(read), EntriesOf(written));

  // Read a second time, every count doubles.
  PayloadReader again(buffer);
  // AddFromPayload adds to what is there instead of replacing it, and a new reader starts again at
  // the front of the buffer: 40 + 40 = 80.
  EXPECT_TRUE(read.AddFromPayload(&again));
  EXPECT_EQ(read.GetCount(7), 80);
}

TEST_F(SampleVectorTest, PayloadEdges) {
  struct Case {
    const char* what;
    void (*write)(PayloadBuffer*);
    // True means that the header was read and no complete entry was refused. It does not mean that
    // the entries agree with the header.
    bool result;
    int64_t sum;
    int32_t redundant;
    int32_t total;
  };
  // The header is applied before the entries, and entries are applied one at a time. A refused
  // entry therefore undoes nothing: the header's sum and the counts of earlier entries stay even
  // when the result is false.
  const Case cases[] = {
      {"sum and count only",
       [](PayloadBuffer* b) {
         b->WriteInt64(40);
         b->WriteInt(3);
       },
       true, 40, 3, 0},
      {"shorter than 12 bytes",
       [](PayloadBuffer* b) {
         // Only 8 of the 12 header bytes are present, so not even the sum is taken over.
         b->WriteInt64(40);
       },
       false, 0, 0, 0},
      {"an entry, then a cut-off one",
       [](PayloadBuffer* b) {
         b->WriteInt64(10);
         b->WriteInt(2);
         b->WriteInt(5);
         b->WriteInt64(9);
         b->WriteInt(2);
         // This entry lacks its count. It is dropped as the end of the data, so the result stays
         // true and only the 2 samples of [5, 9) count.
         b->WriteInt(9);
         b->WriteInt(16);
       },
       true, 10, 2, 2},
      {"a minimum at the top of the table",
       [](PayloadBuffer* b) {
         b->WriteInt64(1);
         b->WriteInt(1);
         // INT32_MAX is the excluded end of the table, so no bucket can start there. The maximum
         // is a 64-bit field, and widening before the + 1 avoids signed overflow.
         b->WriteInt(INT32_MAX);
         b->WriteInt64(int64_t{INT32_MAX} + 1);
         b->WriteInt(1);
       },
       false, 1, 1, 0},
      {"a negative minimum",
       [](PayloadBuffer* b) {
         b->WriteInt64(1);
         b->WriteInt(1);
         // BucketIndex stops the process on a negative value. A payload with one has to be refused
         // with false instead.
         b->WriteInt(-5);
         b->WriteInt64(-4);
         b->WriteInt(1);
       },
       false, 1, 1, 0},
      {"a good entry, then one outside the table",
       [](PayloadBuffer* b) {
         // With a zero header, whatever total remains comes from the entries alone.
         b->WriteInt64(0);
         b->WriteInt(0);
         b->WriteInt(2);
         b->WriteInt64(3);
         b->WriteInt(4);
         b->WriteInt(-1);
         b->WriteInt64(0);
         b->WriteInt(1);
       },
       false, 0, 0, 4},
      {"bounds that are not a bucket",
       [](PayloadBuffer* b) {
         b->WriteInt64(0);
         b->WriteInt(0);
         b->WriteInt(2);
         b->WriteInt64(3);
         b->WriteInt(1);
         // Minimum 5 is the start of a real bucket, but that bucket ends at 9, not 16. Both bounds
         // have to match; [5, 16) would cover two buckets.
         b->WriteInt(5);
         b->WriteInt64(16);
         b->WriteInt(1);
       },
       false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PayloadBuffer buffer;
    c.write(&buffer);
    SampleVector samples(1, table_.get());
    PayloadReader reader(buffer);
    EXPECT_EQ(samples.AddFromPayload(&reader), c.result);
    EXPECT_EQ(samples.sum(), c.sum);
    EXPECT_EQ(samples.redundant_count(), c.redundant);
    EXPECT_EQ(samples.TotalCount(), c.total);
  }
}

// Persistent vectors without a segment -----------------------------------------

TEST_F(SampleVectorTest, PersistentVectorWithoutSegmentCountsOnTheHeap) {
  // The record lives outside the vector and receives the sum, the redundant count and the packed
  // word, so the test can read the effects directly from it.
  HistogramSampleMetadata record;
  record.id = 77;  // an id already in the record stays
  std::atomic<uint32_t> counts_reference{0};
  LazyPersistentAllocation counts(nullptr, &counts_reference, 0x53215531, 8 * 10, 0);
  PersistentSampleVector samples(99, table_.get(), &record, counts);
  EXPECT_EQ(samples.id(), 77u);

  samples.Accumulate(2, 1);
  samples.Accumulate(40, 5);
  EXPECT_TRUE(samples.HasCountsForTesting());
  EXPECT_EQ(EntriesOf(samples), (std::vector<Entry>{{2, 3, 1}, {29, 54, 5}}));
  // 2 * 1 + 40 * 5 = 202, with 1 + 5 = 6 samples. The word in the record is disabled as well,
  // although the counts themselves are on the heap.
  EXPECT_EQ(record.sum.load(), 202);
  EXPECT_EQ(record.redundant_count.load(), 6);
  EXPECT_EQ(record.single_sample.raw(), 0xFFFFFFFFu);
}

TEST_F(SampleVectorTest, PersistentVectorFindsNoCountsToMount) {
  HistogramSampleMetadata record;
  record.single_sample.ExtractAndDisable();  // counts made elsewhere
  // A non-zero reference says that counts exist, but there is no segment to find them in. The
  // vector must read as empty instead of following the reference.
  std::atomic<uint32_t> counts_reference{64};
  LazyPersistentAllocation counts(nullptr, &counts_reference, 0x53215531, 8 * 10, 40);
  PersistentSampleVector samples(5, table_.get(), &record, counts);
  EXPECT_EQ(record.id, 5u);
  EXPECT_FALSE(samples.HasCountsForTesting());
  EXPECT_EQ(samples.TotalCount(), 0);
  // The word is already disabled, so even this first sample cannot be kept there and has to go
  // into counts.
  samples.Accumulate(3, 2);
  EXPECT_EQ(samples.GetCount(3), 2);
}

// Threads ----------------------------------------------------------------------

TEST_F(SampleVectorTest, ConcurrentAccumulationLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  constexpr int kSamplesPerThread = 4000;
  const int32_t values[] = {0, 1, 2, 4, 7, 12, 20, 40, 77, 5000};
  for (int round = 0; round < kRounds; ++round) {
    // Each vector moves from word to counts once, so a new one per round gives the race another
    // chance to occur.
    SampleVector samples(1, table_.get());
    test::RunConcurrently(kThreads, [&](int t) {
      // Each thread's first sample lands in a bucket of its own, so the
      // threads race to mount the counts.
      for (int i = 0; i < kSamplesPerThread; ++i) {
        // The ten values fall in ten different buckets and the counts cycle through 1, 2, 3.
        // Thread 2 at i = 3 adds value 12 with count 1.
        samples.Accumulate(values[(t + i) % 10], 1 + (i % 3));
      }
    });

    int64_t expected_sum = 0;
    int32_t expected_total = 0;
    std::vector<int32_t> expected(table_->bucket_count(), 0);
    // The same loops run again on one thread to get the expected figures. Each thread contributes
    // 1333 * 6 + 1 = 7999, so the total is 63992.
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kSamplesPerThread; ++i) {
        const int32_t value = values[(t + i) % 10];
        const int32_t count = 1 + (i % 3);
        expected_sum += int64_t{value} * count;
        expected_total += count;
        expected[samples.BucketIndex(value)] += count;
      }
    }
    ASSERT_EQ(samples.TotalCount(), expected_total) << "round " << round;
    ASSERT_EQ(samples.redundant_count(), expected_total);
    ASSERT_EQ(samples.sum(), expected_sum);
    // Comparing bucket by bucket catches samples that were credited to the wrong bucket, which the
    // total alone would hide.
    for (size_t b = 0; b < expected.size(); ++b) {
      ASSERT_EQ(samples.CountAtIndexForTesting(b), expected[b]) << "bucket " << b;
    }
  }
}

}  // namespace
}  // namespace base
