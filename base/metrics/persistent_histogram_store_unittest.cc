/*
 * Drives the store from both ends: histograms are made and sampled through one store, then the
 * segment is checked as raw payload words and through a second store that has to rebuild the
 * histograms from it. Small helpers read and overwrite payload fields by byte offset, so the
 * record layout is tested independently of the structs that declare it. The record tests start
 * from a fixture with one sound, linked record, damage one thing in it and ask the store to accept
 * or refuse the result. Further tests cover the registration race, boundary records shared within
 * a segment, full and corrupt segments, concurrent writers and the file name in crash keys. Where
 * histograms live on in a recorder after a scoped store ends, the segment behind them is
 * deliberately kept mapped.
 */
#include "base/metrics/persistent_histogram_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/wide_path.h"
#include "base/memory/shared_region_mapping.h"
#include "base/memory/writable_shared_region.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_builder.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/sample_entries.h"
#include "base/metrics/test/scoped_histogram_store.h"
#include "base/test/persistent_test_segment.h"
#include "base/test/run_concurrently.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Allocator = PersistentMemoryAllocator;
using test::PersistentTestSegment;
using test::ScopedHistogramStore;
using Entries = test::SampleEntries;
using test::EntriesOf;

// Page size given to most allocators here, and the unit of the segment sizes. Two tests of
// single-page segments pass 0 instead.
constexpr uint32_t kPage = 4096;

// Reads 32 bits at a byte offset of the payload, whatever the record's type, since 0 is passed for
// both type and size. The result of PayloadOf is not tested for null, so `ref` must name a real
// record and `offset + 4` must stay within its payload.
uint32_t Word(const Allocator& allocator, uint32_t ref, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, static_cast<const uint8_t*>(allocator.PayloadOf(ref, 0, 0)) + offset,
              sizeof(value));
  return value;
}

// Overwrites a payload word in place with a plain, non-atomic copy, so no other thread may be
// using the record at the time. The same preconditions hold as for Word().
void SetWord(Allocator& allocator, uint32_t ref, size_t offset, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(allocator.PayloadOf(ref, 0, 0)) + offset, &value,
              sizeof(value));
}

// Joins two words, the low one first: words 2 and 1 give 0x100000002. The high word is widened to
// 64 bits before the shift, which would otherwise push it out of a 32-bit value.
uint64_t Id(const Allocator& allocator, uint32_t ref, size_t offset) {
  return Word(allocator, ref, offset) | uint64_t{Word(allocator, ref, offset + 4)} << 32;
}

// Writes the halves in the order Id() reads them; the first cast keeps the low 32 bits.
void SetId(Allocator& allocator, uint32_t ref, size_t offset, uint64_t id) {
  SetWord(allocator, ref, offset, static_cast<uint32_t>(id));
  SetWord(allocator, ref, offset + 4, static_cast<uint32_t>(id >> 32));
}

// The linked histogram record named `name`, or 0.
uint32_t FindRecord(const Allocator& allocator, const std::string& name) {
  // Walks linked records, so one that was allocated but not finalized is not found, even if its
  // name matches.
  Allocator::RecordIterator records(&allocator);
  while (const uint32_t ref = records.NextOfType(PersistentRecordType::kHistogram)) {
    // Asks for 88 bytes, the smallest histogram payload, so that the name field at offset 80 lies
    // inside it. The comparison below then runs up to the name's terminating NUL.
    const auto* payload = static_cast<const char*>(allocator.PayloadOf(ref, 0, 88));
    if (payload != nullptr && name == payload + 80) return ref;
  }
  return 0;
}

// Collects the references of linked records of whatever type, in the iterator's order. Next()
// reports the type as well, which is dropped here.
std::vector<uint32_t> LinkedRecords(const Allocator& allocator) {
  Allocator::RecordIterator records(&allocator);
  std::vector<uint32_t> found;
  uint32_t type = 0;
  while (const uint32_t ref = records.Next(&type)) found.push_back(ref);
  return found;
}

// A table has one boundary more than it has buckets: 20 buckets need 21 entries.
std::unique_ptr<BucketRangeTable> ExponentialTable(int32_t min, int32_t max, size_t buckets) {
  auto table = std::make_unique<BucketRangeTable>(buckets + 1);
  ComputeExponentialBoundaries(min, max, table.get());
  return table;
}

// Writes three kinds of histogram through one mapping and reads them through another mapping of
// the same memory. Samples are recorded both before and after MarkLogged, so that the logged and
// unlogged counts differ and mixing them up would show.
TEST(PersistentHistogramStoreTest, HistogramsWrittenThroughOneViewReadBackThroughAnother) {
  constexpr size_t kSize = 16 * kPage;
  const WritableSharedRegion region = WritableSharedRegion::Create(kSize);
  ASSERT_TRUE(region.IsValid());
  // Both views stay mapped for the rest of the process: the histograms made
  // over them live on in the temporary recorders.
  auto* writer_view = new WritableSharedMapping(region.Map());
  auto* reader_view = new WritableSharedMapping(region.Map());
  ASSERT_TRUE(writer_view->memory() && reader_view->memory());
  // The views must lie at different addresses. At equal addresses a raw pointer stored in the
  // segment would work by chance, and the test would not show that records refer to each other by
  // reference.
  ASSERT_NE(writer_view->memory(), reader_view->memory());
  // Formatting goes through one view only; the other sees the result because both map the same
  // region.
  test::FormatPersistentSegment(writer_view->memory(), kSize, test::kTestSegmentCookie);

  const std::string kExponential = "Persistent.RoundTrip.Exponential";
  const std::string kLinear = "Persistent.RoundTrip.Linear";
  const std::string kSparse = "Persistent.RoundTrip.Sparse";
  BaseHistogram* exponential = nullptr;
  BaseHistogram* linear = nullptr;
  BaseHistogram* sparse = nullptr;
  {
    // The inner scope ends the writer's store and recorder before the reader's begin, so the later
    // lookups cannot simply return the writer's objects. The three pointers stay usable after it
    // because the views stay mapped.
    ScopedHistogramStore writer(writer_view->memory(), kSize);
    const Allocator& allocator = *writer.allocator();
    exponential =
        Histogram::GetOrCreate(kExponential.c_str(), 1, 1000, 20, BaseHistogram::kCallerFlag);
    linear = LinearHistogram::GetOrCreate(kLinear, 1, 10, 11, 0);
    sparse = SparseHistogram::GetOrCreate(kSparse, 0);
    ASSERT_EQ(exponential->Kind(), HistogramKind::kHistogram);
    ASSERT_EQ(linear->Kind(), HistogramKind::kLinearHistogram);
    ASSERT_EQ(sparse->Kind(), HistogramKind::kSparseHistogram);
    // The store adds the persistent flag to the caller's flags; the record below holds the
    // combined value.
    EXPECT_EQ(exponential->flags(), BaseHistogram::kCallerFlag | BaseHistogram::kPersistentFlag);
    // A second request with other flags still gives the existing histogram: the flags take no part
    // in the match.
    EXPECT_EQ(Histogram::GetOrCreate(kExponential.c_str(), 1, 1000, 20, 0), exponential);

    // The record as the format lays it out.
    const uint32_t ref = FindRecord(allocator, kExponential);
    ASSERT_NE(ref, 0u);
    // The fixed fields take 80 bytes and the name's NUL one more, and the sum is rounded up to a
    // multiple of 8. The name has 32 characters, so 113 becomes 120.
    EXPECT_EQ(allocator.PayloadSize(ref), (kExponential.size() + 81 + 7) / 8 * 8);
    EXPECT_EQ(Word(allocator, ref, 0), 0u);      // kind
    EXPECT_EQ(Word(allocator, ref, 4), 0x41u);   // flags
    EXPECT_EQ(Word(allocator, ref, 8), 1u);      // declared minimum
    EXPECT_EQ(Word(allocator, ref, 12), 1000u);  // declared maximum
    EXPECT_EQ(Word(allocator, ref, 16), 20u);    // buckets
    const BucketRangeTable& table = *static_cast<Histogram*>(exponential)->bucket_ranges();
    EXPECT_EQ(Word(allocator, ref, 24), table.checksum());
    const uint32_t ranges = Word(allocator, ref, 20);
    // 84 bytes are 21 boundaries of 4 bytes for the 20 buckets.
    const auto* stored = static_cast<const int32_t*>(
        allocator.PayloadOf(ranges, PersistentRecordType::kBucketRanges, 84));
    ASSERT_NE(stored, nullptr);
    for (size_t i = 0; i < 21; ++i) EXPECT_EQ(stored[i], table.range(i)) << i;
    EXPECT_EQ(Id(allocator, ref, 32), HashHistogramName(kExponential));
    EXPECT_EQ(Id(allocator, ref, 56), HashHistogramName(kExponential));
    const uint32_t sparse_ref = FindRecord(allocator, kSparse);
    ASSERT_NE(sparse_ref, 0u);
    EXPECT_EQ(Word(allocator, sparse_ref, 0), 4u);
    EXPECT_EQ(Word(allocator, sparse_ref, 16), 0u);
    EXPECT_EQ(Word(allocator, sparse_ref, 20), 0u);
    // The logged id of a sparse histogram is one above its name hash, while a bucketed histogram
    // uses the hash for both ids. Sample-map records are looked up by id, so the different ids
    // keep the logged and unlogged values of a sparse histogram apart.
    EXPECT_EQ(Id(allocator, sparse_ref, 56), HashHistogramName(kSparse) + 1);

    // The counts record is made when a second bucket is hit.
    exponential->Add(5);
    // The same value again stays in one bucket, so the counts reference is still 0 afterwards. The
    // 700 that follows is the second bucket.
    exponential->Add(5);
    EXPECT_EQ(Word(allocator, ref, 28), 0u);
    exponential->Add(700);
    exponential->AddCount(3, 4);
    const uint32_t counts = Word(allocator, ref, 28);
    // 160 bytes are 20 unlogged and 20 logged counts of 4 bytes each.
    EXPECT_NE(allocator.PayloadOf(counts, PersistentRecordType::kHistogramCounts, 160), nullptr);
    // The samples so far, 2 + 1 + 4 = 7, become logged. The single one added next is then all that
    // SnapshotUnlogged() reports, out of 8 in total.
    exponential->MarkLogged(*exponential->SnapshotUnlogged());
    exponential->Add(1);
    // With a range of 1 to 10, the 0 lies below the declared minimum and the 50 above the declared
    // maximum, so the outermost buckets are carried across as well.
    linear->Add(0);
    linear->Add(9);
    linear->AddCount(50, 2);
    sparse->Add(-7);
    sparse->AddCount(1 << 30, 3);
    sparse->MarkLogged(*sparse->SnapshotUnlogged());
    // Recorded after the snapshot was logged: -7 now counts 2 overall but 1 unlogged, while the
    // three samples at 1 << 30 are entirely logged.
    sparse->Add(-7);
  }

  // No histogram is made in this scope, so whatever the lookups below find was built from the
  // records in the segment.
  ScopedHistogramStore reader(reader_view->memory(), kSize);
  for (const BaseHistogram* written : {exponential, linear, sparse}) {
    BaseHistogram* read = StatisticsRecorder::FindHistogram(written->name());
    ASSERT_NE(read, nullptr) << written->name();
    EXPECT_NE(read, written);
    EXPECT_STREQ(read->name(), written->name());
    EXPECT_EQ(read->Kind(), written->Kind());
    EXPECT_EQ(read->flags(), written->flags());
    EXPECT_EQ(read->NameHash(), written->NameHash());
    const auto read_all = read->SnapshotAll();
    const auto written_all = written->SnapshotAll();
    // Besides the buckets, the sum and the redundant count are compared, because they are kept
    // apart from the counts and could go wrong on their own.
    EXPECT_EQ(EntriesOf(*read_all), EntriesOf(*written_all)) << written->name();
    EXPECT_EQ(read_all->sum(), written_all->sum());
    EXPECT_EQ(read_all->redundant_count(), written_all->redundant_count());
    EXPECT_EQ(EntriesOf(*read->SnapshotUnlogged()), EntriesOf(*written->SnapshotUnlogged()))
        << written->name();
  }
  const auto exponential_all = exponential->SnapshotAll();
  EXPECT_EQ(exponential_all->GetCount(1), 1);
  EXPECT_EQ(exponential_all->GetCount(3), 4);
  EXPECT_EQ(exponential_all->GetCount(5), 2);
  EXPECT_EQ(exponential_all->GetCount(700), 1);
  EXPECT_EQ(exponential_all->TotalCount(), 8);
  EXPECT_EQ(exponential->SnapshotUnlogged()->TotalCount(), 1);
  EXPECT_EQ(EntriesOf(*sparse->SnapshotAll()), (Entries{{-7, -6, 2}, {1 << 30, (1 << 30) + 1, 3}}));
  EXPECT_EQ(EntriesOf(*sparse->SnapshotUnlogged()), (Entries{{-7, -6, 1}}));

  // The counts are shared: what the reader adds, the writer sees.
  StatisticsRecorder::FindHistogram(kExponential)->Add(5);
  // The writer never recorded 99. Its sample set therefore has to pick up a sample-map record that
  // the reader made, not just see a changed count in a record it already knew.
  StatisticsRecorder::FindHistogram(kSparse)->Add(99);
  EXPECT_EQ(exponential->SnapshotAll()->GetCount(5), 3);
  EXPECT_EQ(sparse->SnapshotAll()->GetCount(99), 1);

  // The argument decides whether persistent histograms are included. All three are persistent, so
  // leaving them out gives an empty list.
  EXPECT_EQ(StatisticsRecorder::GetHistograms(true).size(), 3u);
  EXPECT_TRUE(StatisticsRecorder::GetHistograms(false).empty());
}

// Plays out a lost registration race by hand on a single thread, in the order the store needs:
// allocate, register, then finalize with the outcome.
TEST(PersistentHistogramStoreTest, OnlyTheHistogramTheRecorderKeptIsPublished) {
  auto* segment = new PersistentTestSegment(4 * kPage);  // kept: see ScopedHistogramStore
  ScopedHistogramStore scoped(segment->data(), segment->size());
  PersistentHistogramStore& store = *scoped.store();
  Allocator& allocator = *scoped.allocator();

  uint32_t lost_ref = 0;
  std::unique_ptr<BaseHistogram> lost = store.AllocateHistogram(
      HistogramKind::kSparseHistogram, "Persistent.Race", 0, 0, nullptr, 0, &lost_ref);
  ASSERT_NE(lost, nullptr);
  ASSERT_NE(lost_ref, 0u);
  EXPECT_TRUE(lost->HasFlags(BaseHistogram::kPersistentFlag));
  // Not visible before it is finalized.
  EXPECT_TRUE(LinkedRecords(allocator).empty());

  // Another thread registered the name first.
  BaseHistogram* winner = StatisticsRecorder::Register(
      std::make_unique<SparseHistogram>(InternHistogramName("Persistent.Race")));
  // Register() takes the histogram over and answers with the one already registered. From here on
  // the reference is what is left to name the loser's record, which is why AllocateHistogram hands
  // it out separately.
  EXPECT_EQ(StatisticsRecorder::Register(std::move(lost)), winner);
  store.FinalizeHistogram(lost_ref, false);
  // A reference is a byte offset into the segment. The record's type is the word 8 bytes after it
  // and its link the word 12 bytes after it.
  EXPECT_EQ(segment->ReadWord(lost_ref + 8), 0u);   // abandoned
  EXPECT_EQ(segment->ReadWord(lost_ref + 12), 0u);  // never linked

  uint32_t kept_ref = 0;
  std::unique_ptr<BaseHistogram> kept = store.AllocateHistogram(
      HistogramKind::kSparseHistogram, "Persistent.Kept", 0, 0, nullptr, 0, &kept_ref);
  // Kept before the move, which leaves `kept` null.
  BaseHistogram* const kept_pointer = kept.get();
  EXPECT_EQ(StatisticsRecorder::Register(std::move(kept)), kept_pointer);
  store.FinalizeHistogram(kept_ref, true);
  EXPECT_EQ(segment->ReadWord(kept_ref + 8), PersistentRecordType::kHistogram);
  EXPECT_EQ(LinkedRecords(allocator), std::vector<uint32_t>{kept_ref});

  // A reader of the segment finds the kept one only.
  ScopedHistogramStore reader(segment->data(), segment->size());
  EXPECT_NE(StatisticsRecorder::FindHistogram("Persistent.Kept"), nullptr);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Persistent.Race"), nullptr);
}

// A store over a fresh segment, with its own table registry, and one
// linked record of an exponential histogram 1..1000 with 20 buckets.
struct RecordFixture {
  static constexpr char kName[] = "Persistent.Record";

  // The histogram made here is destroyed when the constructor returns, but its record stays linked
  // in the segment for the tests to damage and reopen. EXPECT is used because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  RecordFixture()
      : segment(4 * kPage),
        store(std::make_unique<Allocator>(segment.data(), segment.size(), kPage, false), WidePath(),
              std::make_unique<RangeTableRegistry>()),
        table(ExponentialTable(1, 1000, 20)) {
    std::unique_ptr<BaseHistogram> made =
        store.AllocateHistogram(HistogramKind::kHistogram, kName, 1, 1000, table.get(), 0, &ref);
    EXPECT_NE(made, nullptr);
    store.FinalizeHistogram(ref, true);
  }

  Allocator& allocator() { return *store.allocator(); }
  char* bytes() { return static_cast<char*>(allocator().PayloadOf(ref, 0, 0)); }

  // Replaces the boundaries with `entries` in a new boundary record, and the
  // record's checksum with theirs.
  void SetBoundaries(const std::vector<int32_t>& entries) {
    // The new boundaries go into a record of their own; the old boundary record stays in the
    // segment, and the histogram record just stops referring to it.
    const uint32_t ranges =
        allocator().Allocate(4 * entries.size(), PersistentRecordType::kBucketRanges);
    ASSERT_NE(ranges, 0u);
    std::memcpy(allocator().PayloadOf(ranges, 0, 0), entries.data(), 4 * entries.size());
    // Exists only to compute a checksum that matches the new entries. With the old checksum, a
    // record with bad boundaries would be refused for its checksum, and the test of the boundaries
    // themselves would prove nothing.
    BucketRangeTable replacement(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) replacement.set_range(i, entries[i]);
    SetWord(allocator(), ref, 20, ranges);
    SetWord(allocator(), ref, 24, replacement.CalculateChecksum());
  }

  // Reads the fixture's own table, not the segment, so the result is the same after the record was
  // damaged.
  std::vector<int32_t> Boundaries() const {
    std::vector<int32_t> entries;
    for (size_t i = 0; i < table->size(); ++i) entries.push_back(table->range(i));
    return entries;
  }

  // Declared before the store because members are destroyed in reverse order: the allocator inside
  // the store works in this memory and must go first.
  PersistentTestSegment segment;
  PersistentHistogramStore store;
  std::unique_ptr<BucketRangeTable> table;
  uint32_t ref = 0;
};

// Applies one kind of damage per case and checks that GetHistogram refuses it. The accepted cases
// mark the limits of the checks, so that they do not become too strict unnoticed.
TEST(PersistentHistogramRecordTest, EveryUnsoundRecordIsRefused) {
  using Damage = std::function<void(RecordFixture&)>;
  const uint64_t hash = HashHistogramName(RecordFixture::kName);
  struct Case {
    const char* what;
    Damage damage;
    bool accepted;
  };
  // Some cases turn on their numbers. 30 buckets need 31 boundaries, or 124 bytes, but the
  // boundary record has 84. 0x3FFFFFFF buckets need 0x40000000 boundaries, whose size of 2^32
  // bytes is 0 in 32-bit arithmetic. The linear kind over exponential boundaries is accepted: the
  // kind has to be in range, but is not compared with the spacing of the boundaries.
  const Case kCases[] = {
      {"untouched", [](auto&) {}, true},
      {"logged id one above", [&](auto& t) { SetId(t.allocator(), t.ref, 56, hash + 1); }, true},
      {"logged id two above", [&](auto& t) { SetId(t.allocator(), t.ref, 56, hash + 2); }, false},
      {"logged id 0", [](auto& t) { SetId(t.allocator(), t.ref, 56, 0); }, false},
      {"unlogged id 0", [](auto& t) { SetId(t.allocator(), t.ref, 32, 0); }, false},
      {"name not hashing to the id", [](auto& t) { t.bytes()[80] = 'p'; }, false},
      {"empty name", [](auto& t) { t.bytes()[80] = 0; }, false},
      {"no zero at the payload end",
       [](auto& t) { t.bytes()[t.allocator().PayloadSize(t.ref) - 1] = 'x'; }, false},
      {"kind 5", [](auto& t) { SetWord(t.allocator(), t.ref, 0, 5); }, false},
      {"kind -1", [](auto& t) { SetWord(t.allocator(), t.ref, 0, 0xFFFFFFFF); }, false},
      {"kind linear", [](auto& t) { SetWord(t.allocator(), t.ref, 0, 1); }, true},
      {"one bucket", [](auto& t) { SetWord(t.allocator(), t.ref, 16, 1); }, false},
      {"too many buckets", [](auto& t) { SetWord(t.allocator(), t.ref, 16, 0x3FFFFFFF); }, false},
      {"more buckets than boundaries", [](auto& t) { SetWord(t.allocator(), t.ref, 16, 30); },
       false},
      {"boundaries in no boundary record",
       [](auto& t) { SetWord(t.allocator(), t.ref, 20, t.ref); }, false},
      {"boundaries not rising",
       [](auto& t) {
         std::vector<int32_t> entries = t.Boundaries();
         // Two neighbours trade places, and SetBoundaries stores a matching checksum, so the order
         // is the one thing wrong.
         std::swap(entries[5], entries[6]);
         t.SetBoundaries(entries);
       },
       false},
      {"two equal boundaries",
       [](auto& t) {
         std::vector<int32_t> entries = t.Boundaries();
         // Boundaries must rise strictly; two equal ones would enclose an empty bucket.
         entries[6] = entries[5];
         t.SetBoundaries(entries);
       },
       false},
      {"same boundaries rewritten", [](auto& t) { t.SetBoundaries(t.Boundaries()); }, true},
      {"wrong checksum",
       [](auto& t) { SetWord(t.allocator(), t.ref, 24, Word(t.allocator(), t.ref, 24) ^ 1); },
       false},
      {"declared minimum off", [](auto& t) { SetWord(t.allocator(), t.ref, 8, 2); }, false},
      {"declared maximum off", [](auto& t) { SetWord(t.allocator(), t.ref, 12, 999); }, false},
      {"counts record too small",
       [](auto& t) {
         // 152 bytes, 8 short of the 160 that 20 buckets need.
         SetWord(t.allocator(), t.ref, 28,
                 t.allocator().Allocate(8 * 20 - 8, PersistentRecordType::kHistogramCounts));
       },
       false},
      {"counts in a record of another type",
       [](auto& t) { SetWord(t.allocator(), t.ref, 28, t.allocator().Allocate(160, 0x77)); },
       false},
      {"counts record made by another writer",
       [](auto& t) {
         // The size and type are right. A non-zero counts reference is normal in a record that
         // another writer has already sampled into, so it must be accepted.
         SetWord(t.allocator(), t.ref, 28,
                 t.allocator().Allocate(8 * 20, PersistentRecordType::kHistogramCounts));
       },
       true},
  };
  for (const Case& c : kCases) {
    // A fresh segment and store per case, so that no damage carries over to the next one.
    RecordFixture t;
    c.damage(t);
    const std::unique_ptr<BaseHistogram> histogram = t.store.GetHistogram(t.ref);
    EXPECT_EQ(histogram != nullptr, c.accepted) << c.what;
    if (histogram == nullptr) continue;
    EXPECT_STREQ(histogram->name(), RecordFixture::kName) << c.what;
    // Reached by accepted records only; the declared range and bucket count must have come through
    // unchanged.
    EXPECT_TRUE(histogram->MatchesArguments(1, 1000, 20)) << c.what;
    EXPECT_FALSE(t.allocator().CheckCorrupt()) << c.what;
  }
  // No histogram record at all.
  RecordFixture t;
  // A real record, but of the boundary type.
  EXPECT_EQ(t.store.GetHistogram(Word(t.allocator(), t.ref, 20)), nullptr);
  EXPECT_EQ(t.store.GetHistogram(0), nullptr);
  // Points 8 bytes past the start of a record, so it is not a record reference at all.
  EXPECT_EQ(t.store.GetHistogram(t.ref + 8), nullptr);
}

TEST(PersistentHistogramRecordTest, TheImportStopsAtAnUnsoundRecordAndGoesOnAfterIt) {
  // Starts without histograms, so the names found below can only have come from the import.
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  RecordFixture t;
  // A second histogram record, damaged, then a third, sound one.
  uint32_t bad = 0;
  uint32_t good = 0;
  // The returned histogram is dropped at once; the record is what the test needs. The records are
  // linked in the order they are finalized: the fixture's, the bad one, the good one.
  t.store.AllocateHistogram(HistogramKind::kSparseHistogram, "Persistent.Bad", 0, 0, nullptr, 0,
                            &bad);
  t.store.FinalizeHistogram(bad, true);
  // Two above the hash is outside the accepted ids, which are the hash itself and one above it.
  SetId(t.allocator(), bad, 56, HashHistogramName("Persistent.Bad") + 2);
  t.store.AllocateHistogram(HistogramKind::kSparseHistogram, "Persistent.Good", 0, 0, nullptr, 0,
                            &good);
  t.store.FinalizeHistogram(good, true);

  // A reader that made none of them.
  PersistentHistogramStore reader(
      std::make_unique<Allocator>(t.segment.data(), t.segment.size(), kPage, false));
  // Imports the fixture's record and stops at the bad one, so the good one behind it is not
  // reached yet.
  reader.ImportToRecorder();
  EXPECT_NE(StatisticsRecorder::FindHistogram(RecordFixture::kName), nullptr);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Persistent.Good"), nullptr);
  // The iterator has already moved past the bad record, so this call begins with the good one
  // instead of stopping at the same place again.
  reader.ImportToRecorder();
  EXPECT_NE(StatisticsRecorder::FindHistogram("Persistent.Good"), nullptr);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Persistent.Bad"), nullptr);
  EXPECT_EQ(StatisticsRecorder::GetHistograms(true).size(), 2u);
}

// Checks that boundary records are shared within a segment but looked up separately in each one,
// although the caller passes the same table to both stores.
TEST(PersistentHistogramStoreTest, HistogramsOfOneTableShareOneBoundaryRecordPerSegment) {
  PersistentTestSegment first_segment(4 * kPage);
  PersistentTestSegment second_segment(4 * kPage);
  PersistentHistogramStore first(
      std::make_unique<Allocator>(first_segment.data(), first_segment.size(), kPage, false),
      WidePath(), std::make_unique<RangeTableRegistry>());
  PersistentHistogramStore second(
      std::make_unique<Allocator>(second_segment.data(), second_segment.size(), kPage, false),
      WidePath(), std::make_unique<RangeTableRegistry>());
  // The second segment's records start elsewhere.
  ASSERT_NE(second.allocator()->Allocate(200, 0x77), 0u);
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable(1, 500, 12);

  uint32_t a = 0, b = 0, c = 0;
  const auto ha = first.AllocateHistogram(HistogramKind::kHistogram, "Persistent.Table.A", 1, 500,
                                          table.get(), 0, &a);
  const auto hb = first.AllocateHistogram(HistogramKind::kHistogram, "Persistent.Table.B", 1, 500,
                                          table.get(), 0, &b);
  const auto hc = second.AllocateHistogram(HistogramKind::kHistogram, "Persistent.Table.C", 1, 500,
                                           table.get(), 0, &c);
  ASSERT_TRUE(ha && hb && hc);
  const uint32_t ranges_a = Word(*first.allocator(), a, 20);
  EXPECT_EQ(Word(*first.allocator(), b, 20), ranges_a);
  // Both histograms use the store's one canonical table.
  EXPECT_EQ(static_cast<Histogram*>(ha.get())->bucket_ranges(),
            static_cast<Histogram*>(hb.get())->bucket_ranges());
  // The histogram uses the store's canonical copy, not the table the caller passed in.
  EXPECT_NE(static_cast<Histogram*>(ha.get())->bucket_ranges(), table.get());

  const uint32_t ranges_c = Word(*second.allocator(), c, 20);
  // The extra 200-byte record shifts the second segment's offsets. A reference remembered from the
  // first segment would therefore not lead to the boundaries here.
  EXPECT_NE(ranges_c, ranges_a);
  // 52 bytes are the 13 boundaries of 12 buckets.
  EXPECT_NE(second.allocator()->PayloadOf(ranges_c, PersistentRecordType::kBucketRanges, 52),
            nullptr);
  second.FinalizeHistogram(c, true);
  // Its registry starts empty, so it has to rebuild the table from the boundary record in the
  // segment.
  PersistentHistogramStore reader(
      std::make_unique<Allocator>(second_segment.data(), second_segment.size(), kPage, false),
      WidePath(), std::make_unique<RangeTableRegistry>());
  EXPECT_NE(reader.GetHistogram(c), nullptr);
}

TEST(PersistentHistogramStoreTest, AStoreRefusesToWriteIntoACorruptOrFullSegment) {
  PersistentTestSegment segment(kPage);
  PersistentHistogramStore store(
      std::make_unique<Allocator>(segment.data(), segment.size(), 0, false), WidePath(),
      std::make_unique<RangeTableRegistry>());
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable(1, 100, 10);
  // A single boundary encloses no bucket, so the table is refused although its checksum is up to
  // date.
  BucketRangeTable tiny(1);
  tiny.UpdateChecksum();
  // Starts non-zero so that the check for 0 further down shows that failed calls reset it.
  uint32_t ref = 99;
  EXPECT_EQ(
      store.AllocateHistogram(HistogramKind::kHistogram, "Persistent.Tiny", 1, 100, &tiny, 0, &ref),
      nullptr);
  EXPECT_EQ(store.AllocateHistogram(HistogramKind::kHistogram, "Persistent.NoTable", 1, 100,
                                    nullptr, 0, &ref),
            nullptr);
  // A name that does not fit the segment.
  EXPECT_EQ(store.AllocateHistogram(HistogramKind::kSparseHistogram, std::string(3900, 'n'), 0, 0,
                                    nullptr, 0, &ref),
            nullptr);
  EXPECT_EQ(ref, 0u);
  // The first two calls were refused for their tables; the name was refused for lack of room,
  // which leaves the segment marked full.
  EXPECT_TRUE(store.allocator()->SegmentFull());

  PersistentTestSegment corrupt_segment(kPage);
  // Done before the store is built, so that the store meets a segment that is already corrupt.
  corrupt_segment.WriteWord(36, 1);
  PersistentHistogramStore corrupt(
      std::make_unique<Allocator>(corrupt_segment.data(), corrupt_segment.size(), 0, false));
  EXPECT_EQ(corrupt.AllocateHistogram(HistogramKind::kHistogram, "Persistent.Corrupt", 1, 100,
                                      table.get(), 0, &ref),
            nullptr);
  EXPECT_EQ(ref, 0u);
  EXPECT_EQ(corrupt_segment.ReadWord(40), 64u);
}

TEST(PersistentHistogramStoreTest, ThreadsMakingAndRecordingHistogramsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kSamplesPerThread = 400;
  constexpr size_t kSize = 16 * kPage;
  auto* segment = new PersistentTestSegment(kSize);  // kept: see ScopedHistogramStore
  const char* const kSparse[] = {"Persistent.Threads.Sparse.0", "Persistent.Threads.Sparse.1"};
  constexpr char kExponential[] = "Persistent.Threads.Exponential";
  // Gives the 40 values -20 to 19. For even `i` the parity of the value follows that of `t`, and
  // for odd `i` it is the reverse, so it takes threads of both parities for one histogram to see
  // all 40.
  auto sparse_value = [](int t, int i) { return (t * 7 + i) % 40 - 20; };

  std::vector<BaseHistogram*> written;
  {
    ScopedHistogramStore writer(segment->data(), kSize);
    test::RunConcurrently(kThreads, [&](int t) {
      for (int i = 0; i < kSamplesPerThread; ++i) {
        // Looked up again for every sample, so the threads compete to create each histogram as
        // well as to record into it. A thread that loses the registration has its record
        // abandoned.
        SparseHistogram::GetOrCreate(kSparse[i % 2], 0)->Add(sparse_value(t, i));
        Histogram::GetOrCreate(kExponential, 1, 100, 10, 0)->Add(i % 50);
      }
    });
    // Must happen while the writer's scope lasts, since these are the histograms of its recorder.
    // The pointers stay valid afterwards because the segment is kept.
    for (const char* name : {kSparse[0], kSparse[1], kExponential}) {
      written.push_back(StatisticsRecorder::FindHistogram(name));
      ASSERT_NE(written.back(), nullptr) << name;
    }
  }

  // One linked record per name, one sample-map record per set and value.
  const Allocator allocator(segment->data(), kSize, kPage, false);
  std::set<std::string> names;
  std::set<std::pair<uint64_t, int32_t>> values;
  Allocator::RecordIterator records(&allocator);
  uint32_t type = 0;
  size_t sample_records = 0;
  while (const uint32_t ref = records.Next(&type)) {
    const auto* payload = static_cast<const char*>(allocator.PayloadOf(ref, 0, 16));
    if (type == PersistentRecordType::kHistogram) {
      // `second` is false when the name was already there, which would mean that two records of
      // one histogram had been linked.
      EXPECT_TRUE(names.insert(payload + 80).second) << payload + 80;
    } else if (type == PersistentRecordType::kSampleMapRecord) {
      ++sample_records;
      // The pair of set id and value must be unique; if two threads had each linked a record for
      // the same value, the set would end up smaller than the record count.
      values.emplace(Id(allocator, ref, 0), static_cast<int32_t>(Word(allocator, ref, 8)));
    }
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(values.size(), sample_records);
  // Two sparse histograms with 40 values each. Nothing is marked as logged, so there are no
  // records for the logged sets.
  EXPECT_EQ(sample_records, 2 * 40u);
  EXPECT_FALSE(allocator.CheckCorrupt());

  ScopedHistogramStore reader(segment->data(), kSize);
  for (const BaseHistogram* histogram : written) {
    const auto samples = histogram->SnapshotAll();
    // 8 x 400 = 3200 samples for the exponential histogram, and 1600 for each sparse one, because
    // the loop alternates between the two.
    EXPECT_EQ(samples->TotalCount(),
              kThreads * kSamplesPerThread /
                  (histogram->Kind() == HistogramKind::kSparseHistogram ? 2 : 1));
    EXPECT_EQ(samples->redundant_count(), samples->TotalCount());
    const BaseHistogram* read = StatisticsRecorder::FindHistogram(histogram->name());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EntriesOf(*read->SnapshotAll()), EntriesOf(*samples)) << histogram->name();
  }
  // Even `i` goes to the first sparse histogram, which is `written[0]`. An even thread adds the
  // values -20, -18 .. 18 ten times, which makes -200; an odd one adds -19 .. 19, which makes 0.
  // The four even threads give -800.
  int64_t even_sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSamplesPerThread; i += 2) even_sum += sparse_value(t, i);
  }
  EXPECT_EQ(written[0]->SnapshotAll()->sum(), even_sum);
}

// Provokes a crash report with an allocator of its own and reads the file name out of the logged
// crash keys. That allocator has no connection to the installed store, so the name reported must
// come from the store that is current.
class PersistentHistogramStoreCrashKeyTest : public testing::Test {
 protected:
  PersistentHistogramStoreCrashKeyTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {}

  // The file-name key written around an allocation that crosses a page end.
  std::string FileNameKey() {
    PersistentTestSegment segment(3 * kPage);
    Allocator allocator(segment.data(), segment.size(), kPage, false);
    clock_.Advance(TimeSpan::FromDays(2));
    // The result is dropped: this clears out entries logged earlier, so that the loop below sees
    // just those of the next allocation.
    test::TestCrashKeyStore::Get().TakeLog();
    // The result equals the page size: the record was moved to the start of the second page
    // instead of crossing the end of the first.
    EXPECT_EQ(allocator.Allocate(4080, 0x77), 4096u);
    for (const std::string& entry : test::TestCrashKeyStore::Get().TakeLog()) {
      constexpr char kPrefix[] = "set PersistentMemoryAllocator-file_name=";
      // sizeof counts the terminating NUL of the prefix, hence the minus 1.
      if (entry.starts_with(kPrefix)) return entry.substr(sizeof(kPrefix) - 1);
    }
    // Differs from "N/A", which is a value the key is actually set to, so a missing key cannot
    // pass for a store without a path.
    return "(not set)";
  }

  test::ScopedFakeTickClock clock_;
  test::ScopedRecordingDumpFunction dump_;
};

TEST_F(PersistentHistogramStoreCrashKeyTest, ReportsTheSegmentFileOfTheInstalledStore) {
  // With no store installed the key is still written, with a placeholder.
  EXPECT_EQ(FileNameKey(), "N/A");
  {
    auto* segment = new PersistentTestSegment(4 * kPage);
    ScopedHistogramStore scoped(segment->data(), segment->size(), kPage,
                                WidePath(u"C:\\Metrics\\Gr\u00FC\u00DFe.pma"));
    // The path is expected in UTF-8: U+00FC becomes C3 BC and U+00DF becomes C3 9F. The literal is
    // split before the "e" because a hex escape takes in as many hex digits as follow, and "e" is
    // one.
    EXPECT_EQ(FileNameKey(),
              "C:\\Metrics\\Gr\xC3\xBC\xC3\x9F"
              "e.pma");
  }
  {
    auto* segment = new PersistentTestSegment(4 * kPage);
    ScopedHistogramStore scoped(segment->data(), segment->size());
    // A store without a segment path reports the same placeholder, and the path of the store
    // before it has not lingered.
    EXPECT_EQ(FileNameKey(), "N/A");
  }
}

}  // namespace
}  // namespace base
