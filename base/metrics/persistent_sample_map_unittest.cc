/*
 * Checks persistent sample maps against real segment memory, mostly by giving two stores the same
 * segment so that they act as two processes. Samples are recorded through one set and then read
 * through another set or straight from the linked records, which shows what is truly shared and
 * what stayed on the heap. Further tests drive the record cursor directly, fill a segment to its
 * last record, and make record creation fail to check the report. In each test the segment is
 * declared before its stores and the stores before their sets, so that they are destroyed in the
 * reverse order.
 */
#include "base/metrics/persistent_sample_map.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_map_record_index.h"
#include "base/metrics/test/sample_entries.h"
#include "base/test/persistent_test_segment.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Allocator = PersistentMemoryAllocator;
using test::PersistentTestSegment;
using Entries = test::SampleEntries;
using test::EntriesOf;

constexpr uint32_t kPage = 4096;
// The two 32-bit halves differ, so a test that reads them as separate words can tell their order.
constexpr uint64_t kId = 0x1234567890ABCDEFull;

// A store of its own over a segment, as each process that maps the segment
// has.
std::unique_ptr<PersistentHistogramStore> StoreOver(PersistentTestSegment& segment,
                                                    size_t page_size = kPage,
                                                    bool read_only = false) {
  // Each call builds a separate allocator over the same bytes, so two stores share nothing but the
  // segment. The segment has to outlive them.
  return std::make_unique<PersistentHistogramStore>(
      std::make_unique<Allocator>(segment.data(), segment.size(), page_size, read_only));
}

// (id, value, count) of every linked sample-map record.
std::vector<std::tuple<uint64_t, int32_t, int32_t>> Records(const Allocator& allocator) {
  // This walks the allocator's own queue and not a sample map, so heap counts do not appear and
  // the result is in the order of linking.
  std::vector<std::tuple<uint64_t, int32_t, int32_t>> records;
  Allocator::RecordIterator iterator(&allocator);
  while (const uint32_t ref = iterator.NextOfType(PersistentRecordType::kSampleMapRecord)) {
    const auto* payload = static_cast<const uint8_t*>(allocator.PayloadOf(ref, 0, 16));
    uint64_t id;
    int32_t value, count;
    std::memcpy(&id, payload, 8);
    std::memcpy(&value, payload + 8, 4);
    std::memcpy(&count, payload + 12, 4);
    records.emplace_back(id, value, count);
  }
  return records;
}

// Writes the count field at payload offset 12 directly, leaving the sum and redundant count of any
// set untouched.
void SetRecordCount(Allocator& allocator, uint32_t ref, int32_t count) {
  std::memcpy(static_cast<uint8_t*>(allocator.PayloadOf(ref, 0, 16)) + 12, &count, 4);
}

TEST(PersistentSampleMapTest, ValuesAreCountedInRecordsSharedByEveryReader) {
  PersistentTestSegment segment(4 * kPage);
  const auto writer_store = StoreOver(segment);
  const auto reader_store = StoreOver(segment);
  HistogramSampleMetadata writer_metadata;
  HistogramSampleMetadata reader_metadata;
  PersistentSampleMap writer(kId, writer_store.get(), &writer_metadata);
  PersistentSampleMap reader(kId, reader_store.get(), &reader_metadata);

  writer.Accumulate(5, 2);
  writer.Accumulate(-3, 1);
  writer.Accumulate(5, 1);
  // 5 * 2 - 3 * 1 + 5 * 1 = 12, from 2 + 1 + 1 = 4 samples.
  EXPECT_EQ(writer.sum(), 12);
  EXPECT_EQ(writer.redundant_count(), 4);
  // One record per value, in the shared layout.
  EXPECT_EQ(Records(*writer_store->allocator()),
            (std::vector<std::tuple<uint64_t, int32_t, int32_t>>{{kId, 5, 3}, {kId, -3, 1}}));
  // The first record starts at byte 64 with a 16-byte header, so its payload starts at byte 80.
  // The id is little-endian, which puts its low half first.
  const uint32_t first = 64;
  EXPECT_EQ(segment.ReadWord(first + 8), PersistentRecordType::kSampleMapRecord);
  EXPECT_EQ(segment.ReadWord(first + 16), 0x90ABCDEFu);
  EXPECT_EQ(segment.ReadWord(first + 20), 0x12345678u);

  EXPECT_EQ(reader.GetCount(5), 3);
  // Asking for an unknown value must not create a record; the count of three records below would
  // show it.
  EXPECT_EQ(reader.GetCount(7), 0);
  // The reader adds to the writer's record of 5 rather than making its own.
  reader.Accumulate(5, 10);
  reader.Accumulate(1 << 30, 1);
  EXPECT_EQ(Records(*reader_store->allocator()).size(), 3u);
  // The writer cached the address of this count earlier, so it sees 3 + 10 without importing
  // anything.
  EXPECT_EQ(writer.GetCount(5), 13);
  EXPECT_EQ(EntriesOf(writer), (Entries{{-3, -2, 1}, {5, 6, 13}, {1 << 30, (1 << 30) + 1, 1}}));
  // 13 for value 5, plus 1 each for -3 and 1 << 30.
  EXPECT_EQ(writer.TotalCount(), 15);

  // Extracting takes the counts out of the shared records.
  for (auto it = reader.IterateExtracting(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
  }
  // The writer's cached addresses point at the counts the reader has just exchanged with 0.
  EXPECT_EQ(writer.TotalCount(), 0);
  EXPECT_TRUE(EntriesOf(writer).empty());
}

TEST(PersistentSampleMapTest, AddingAndSubtractingTakesOnlySingleValueEntries) {
  PersistentTestSegment segment(4 * kPage);
  const auto store = StoreOver(segment);
  HistogramSampleMetadata metadata;
  PersistentSampleMap samples(kId, store.get(), &metadata);

  SampleMap other;
  other.Accumulate(4, 2);
  other.Accumulate(-9, 1);
  samples.Add(other);
  EXPECT_EQ(EntriesOf(samples), (Entries{{-9, -8, 1}, {4, 5, 2}}));
  // 4 * 2 - 9 * 1 = -1.
  EXPECT_EQ(samples.sum(), -1);
  samples.Subtract(other);
  EXPECT_TRUE(EntriesOf(samples).empty());
  EXPECT_EQ(samples.redundant_count(), 0);
  // Counts below zero wrap like every count of the segment.
  samples.Subtract(other);
  // The values were left at 0, so subtracting 2 and 1 gives -2 and -1, in total -3.
  EXPECT_EQ(samples.GetCount(4), -2);
  EXPECT_EQ(samples.TotalCount(), -3);

  SingleSampleIterator wide(0, 10, 1);
  // Ten values share this entry, so its sample cannot be assigned to one of them.
  EXPECT_FALSE(samples.AddSubtract(&wide, HistogramSampleSet::ADD));
  SingleSampleIterator empty_wide(0, 10, 0);
  // The same width passes with a count of 0, because empty entries are skipped before the width is
  // looked at.
  EXPECT_TRUE(samples.AddSubtract(&empty_wide, HistogramSampleSet::ADD));
  SingleSampleIterator exhausted(3, 4, 1);
  exhausted.Next();
  // The iterator is already done, so nothing is added and the call still succeeds.
  EXPECT_TRUE(samples.AddSubtract(&exhausted, HistogramSampleSet::ADD));
  // Only 4 and -9 have records; neither the refused entry nor the empty one made a record for 0.
  EXPECT_EQ(Records(*store->allocator()).size(), 2u);
}

TEST(PersistentSampleMapTest, TheTwoSetsOfAHistogramFindTheirOwnRecords) {
  PersistentTestSegment segment(4 * kPage);
  const auto writer_store = StoreOver(segment);
  Allocator& allocator = *writer_store->allocator();
  // Unlogged (h) and logged (h + 1) records interleaved with another
  // histogram's, more than one load reads at a time.
  const uint64_t h = kId;
  for (int32_t i = 0; i < 12; ++i) {
    // Of the values 0 to 11, h gets 0, 3, 6 and 9, h + 1 gets 1, 4, 7 and 10, and id 77 gets the
    // rest.
    const uint64_t id = i % 3 == 0 ? h : i % 3 == 1 ? h + 1 : 77;
    const uint32_t ref = PersistentSampleMap::CreatePersistentRecord(&allocator, id, i);
    ASSERT_NE(ref, 0u);
    SetRecordCount(allocator, ref, 100 + i);
  }

  const auto reader_store = StoreOver(segment);
  HistogramSampleMetadata unlogged_metadata;
  HistogramSampleMetadata logged_metadata;
  PersistentSampleMap unlogged(h, reader_store.get(), &unlogged_metadata);
  PersistentSampleMap logged(h + 1, reader_store.get(), &logged_metadata);
  // The first set reads past the second's records; they wait for it.
  EXPECT_EQ(EntriesOf(unlogged), (Entries{{0, 1, 100}, {3, 4, 103}, {6, 7, 106}, {9, 10, 109}}));
  EXPECT_EQ(EntriesOf(logged), (Entries{{1, 2, 101}, {4, 5, 104}, {7, 8, 107}, {10, 11, 110}}));

  // Records linked after the readers reached the end are found as well.
  SetRecordCount(allocator, PersistentSampleMap::CreatePersistentRecord(&allocator, h + 1, 50), 5);
  // This set has already read its records to the end, so the answer has to come from a new import.
  EXPECT_EQ(logged.GetCount(50), 5);
  EXPECT_EQ(unlogged.GetCount(50), 0);
  logged.Accumulate(51, 1);
  unlogged.Accumulate(51, 2);
  // Twelve from the loop, one for 50, and two for 51: the same value under two ids needs two
  // records.
  EXPECT_EQ(Records(allocator).size(), 15u);
  EXPECT_EQ(logged.GetCount(51), 1);
  EXPECT_EQ(unlogged.GetCount(51), 2);
}

TEST(PersistentSampleMapTest, ACursorHandsOutEachRecordOnceAndStopsAtTheValueAsked) {
  PersistentTestSegment segment(4 * kPage);
  const auto store = StoreOver(segment);
  Allocator& allocator = *store->allocator();
  std::vector<uint32_t> refs;
  for (int32_t value : {10, 20, 30, 40}) {
    refs.push_back(PersistentSampleMap::CreatePersistentRecord(&allocator, kId, value));
  }
  PersistentSampleMap::CreatePersistentRecord(&allocator, kId + 5, 20);

  const std::unique_ptr<SampleMapRecordCursor> cursor = store->CreateSampleMapCursor(kId);
  EXPECT_EQ(cursor->id(), kId);
  // The batch ends with the value asked for, leaving 30 and 40 for the next call.
  EXPECT_EQ(cursor->NextRecords(20), (std::vector<uint32_t>{refs[0], refs[1]}));
  // No record holds 99, so everything left for this id is handed out. The record of kId + 5 never
  // shows up here.
  EXPECT_EQ(cursor->NextRecords(99), (std::vector<uint32_t>{refs[2], refs[3]}));
  EXPECT_TRUE(cursor->NextRecords(std::nullopt).empty());
  const uint32_t made = cursor->CreateRecord(50);
  // A record made through the cursor is handed out by that cursor like one made elsewhere.
  EXPECT_EQ(cursor->NextRecords(std::nullopt), std::vector<uint32_t>{made});
  // A second cursor of the id starts from the beginning of the id's list.
  const std::unique_ptr<SampleMapRecordCursor> again = store->CreateSampleMapCursor(kId);
  // The four records made at the start and the one for 50.
  EXPECT_EQ(again->NextRecords(std::nullopt).size(), 5u);
}

TEST(PersistentSampleMapTest, AFullSegmentMovesNewValuesToTheHeapSilently) {
  // One page: room for 126 records after the header.
  PersistentTestSegment segment(kPage);
  const auto store = StoreOver(segment, 0);
  HistogramSampleMetadata metadata;
  PersistentSampleMap samples(kId, store.get(), &metadata);

  std::string output;
  {
    test::ScopedStderrCapture capture;
    // A record takes 32 bytes with its header, and (4096 - 64) / 32 = 126. Values 0 to 125
    // therefore get records and 126 to 129 heap counts.
    for (int32_t value = 0; value < 130; ++value) samples.Accumulate(value, value + 1);
    output = capture.Text();
  }
  EXPECT_EQ(output, "");
  EXPECT_TRUE(store->allocator()->SegmentFull());
  EXPECT_FALSE(store->allocator()->CheckCorrupt());
  EXPECT_EQ(Records(*store->allocator()).size(), 126u);
  for (int32_t value = 0; value < 130; ++value) EXPECT_EQ(samples.GetCount(value), value + 1);
  // The counts run from 1 to 130 and add up to 8515, heap counts included.
  EXPECT_EQ(samples.TotalCount(), 130 * 131 / 2);
  samples.Accumulate(129, 1);
  // Value 129 is on the heap with count 130; the cached address is reused, so one more gives 131.
  EXPECT_EQ(samples.GetCount(129), 131);

  // Another reader sees what the segment holds only.
  const auto reader_store = StoreOver(segment, 0);
  HistogramSampleMetadata reader_metadata;
  PersistentSampleMap reader(kId, reader_store.get(), &reader_metadata);
  EXPECT_EQ(reader.GetCount(125), 126);
  EXPECT_EQ(reader.GetCount(126), 0);
  // The counts 1 to 126 add up to 8001. The missing 514 is 127 + 128 + 129 + 130, the heap counts
  // of the other set.
  EXPECT_EQ(reader.TotalCount(), 126 * 127 / 2);
}

class PersistentSampleMapReportTest : public testing::Test {
 protected:
  PersistentSampleMapReportTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {
    // Take what earlier tests logged, so that the searches below match only entries from this
    // test.
    test::TestCrashKeyStore::Get().TakeLog();
  }

  test::ScopedFakeTickClock clock_;
  test::ScopedRecordingDumpFunction dump_;
};

TEST_F(PersistentSampleMapReportTest, ARecordThatCannotBeMadeForAnotherReasonIsReported) {
  struct Case {
    const char* what;
    bool corrupt;
    bool read_only;
  };
  for (const Case& c : {Case{"corrupt", true, false}, Case{"read-only", false, true}}) {
    PersistentTestSegment segment(4 * kPage);
    if (c.corrupt) segment.WriteWord(36, 1);
    const auto store = StoreOver(segment, kPage, c.read_only);
    HistogramSampleMetadata metadata;
    PersistentSampleMap samples(kId, store.get(), &metadata);
    clock_.Advance(TimeSpan::FromDays(31));

    std::string output;
    {
      test::ScopedStderrCapture capture;
      samples.Accumulate(8, 3);
      output = capture.Text();
    }
    const std::string expected = std::string("NOTREACHED hit. corrupt=") + (c.corrupt ? "1" : "0");
    EXPECT_NE(output.find(expected), std::string::npos) << c.what << ": " << output;
    const test::TestCrashKeyStore::Log log = test::TestCrashKeyStore::Get().TakeLog();
    const std::string key =
        std::string("set PersistentSampleMap-corrupted=") + (c.corrupt ? "true" : "false");
    const auto set = std::find(log.begin(), log.end(), key);
    const auto cleared = std::find(log.begin(), log.end(), "clear PersistentSampleMap-corrupted");
    // If the set entry is missing, its iterator equals end and the first comparison fails; the
    // second makes sure that the clear entry was found.
    EXPECT_TRUE(set < cleared && cleared != log.end()) << c.what;
    // The value is counted on the heap all the same.
    EXPECT_EQ(samples.GetCount(8), 3) << c.what;
    EXPECT_EQ(samples.sum(), 24) << c.what;
    EXPECT_EQ(segment.ReadWord(40), 64u) << c.what;
  }
}

}  // namespace
}  // namespace base
