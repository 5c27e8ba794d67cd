/*
 * Checks how histograms are created, validated, filled, snapshotted and serialized, against fixed
 * boundaries, counts and bytes. Most tests ask a static GetOrCreate function for a histogram,
 * which registers it under its name; a later request for that name gets the same object, so tests
 * keep to names of their own or use a temporary registry. A refused request yields the shared
 * dummy and adds a sample to a reporting histogram, which the tests read before and after. The
 * corruption and persistence tests bypass the registry and build histograms over tables and
 * records that they own themselves.
 */
#include "base/metrics/histogram.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_builder.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/payload_buffer.h"
#include "base/test/run_concurrently.h"
#include "base/time/tick_time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Problems met during creation are counted in these histograms. They are shared by all callers in
// the process, so a test compares the count before and after its request and does not expect an
// absolute number.
constexpr char kBadArguments[] = "Histogram.BadConstructionArguments";
constexpr char kTooManyBuckets[] = "Histogram.TooManyBuckets.1000";
constexpr char kMismatch[] = "Histogram.MismatchedConstructionArguments";

// The sample under which the creation reports file a name: the low 32 bits
// of its hash.
int32_t ReportSample(const char* name) {
  // The unsigned cast cuts the hash to 32 bits first; the signed cast then makes it a valid
  // sample, which may be negative.
  return static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name)));
}

std::vector<int32_t> Boundaries(const BaseHistogram* histogram) {
  // The cast is not checked at run time, so callers may pass only histograms that have a bucket
  // table. The dummy has to be ruled out beforehand.
  const BucketRangeTable* table = static_cast<const Histogram*>(histogram)->bucket_ranges();
  std::vector<int32_t> entries;
  // The table has one entry more than there are buckets, since the last entry is the end of the
  // overflow bucket.
  for (size_t i = 0; i < table->size(); ++i) entries.push_back(table->range(i));
  return entries;
}

std::string Json(const ValueDict& dict) {
  std::string json;
  // A failed write marks the test as failed but does not stop it, so the caller's comparison still
  // runs on whatever was written.
  EXPECT_TRUE(JsonWriter::Write(ValueConstView(dict), &json, kJsonWriterMaxDepth));
  return json;
}

// The same strings turn up as the "type" value in the Parameters() checks below.
TEST(HistogramTest, KindNames) {
  EXPECT_EQ(HistogramKindName(HistogramKind::kHistogram), "HISTOGRAM");
  EXPECT_EQ(HistogramKindName(HistogramKind::kLinearHistogram), "LINEAR_HISTOGRAM");
  EXPECT_EQ(HistogramKindName(HistogramKind::kBooleanHistogram), "BOOLEAN_HISTOGRAM");
  EXPECT_EQ(HistogramKindName(HistogramKind::kCustomHistogram), "CUSTOM_HISTOGRAM");
  EXPECT_EQ(HistogramKindName(HistogramKind::kSparseHistogram), "SPARSE_HISTOGRAM");
  EXPECT_EQ(HistogramKindName(HistogramKind::kDummyHistogram), "DUMMY_HISTOGRAM");
  // Not fatal without a feature list: reported, then "UNKNOWN".
  EXPECT_EQ(HistogramKindName(static_cast<HistogramKind>(9)), "UNKNOWN");
}

TEST(HistogramTest, InternedNamesAreSharedCopies) {
  std::string name = "Intern.Me";
  const char* first = InternHistogramName(name);
  // Changing the caller's string afterwards shows that the interned text does not point into it.
  name[0] = 'X';
  EXPECT_STREQ(first, "Intern.Me");
  // This compares pointers, not text: equal names share one address. Tests that construct
  // histograms directly pass such pointers as the name.
  EXPECT_EQ(InternHistogramName("Intern.Me"), first);
  EXPECT_NE(InternHistogramName("Intern.Other"), first);
}

TEST(HistogramTest, BoundariesOfEachKind) {
  // The end of the overflow bucket in each table below. It is exclusive, so the largest value a
  // table can hold is one less.
  constexpr int32_t M = INT32_MAX;
  struct Case {
    const char* what;
    BaseHistogram* histogram;
    std::vector<int32_t> boundaries;
  };
  // The bucket count includes the underflow bucket [0, min) and the overflow bucket from max up.
  // Ten linear buckets over 1..100 thus leave 8 steps of 99 / 8 = 12.375: 13.375 gives 13, 25.75
  // gives 26 and 50.5 gives 51. Exponential boundaries grow by a nearly constant ratio instead,
  // about 1.8 from 9 to 16, 29, 54 and 100. Where that ratio would add less than one, the boundary
  // moves up by one, which is why the dense case counts 1, 2, 3 and so on.
  const Case cases[] = {
      {"exponential 1..100, 10 buckets", Histogram::GetOrCreate("Bounds.Exp", 1, 100, 10, 0),
       {0, 1, 2, 3, 5, 9, 16, 29, 54, 100, M}},
      {"exponential 1..10, 10 buckets: each step at least one",
       Histogram::GetOrCreate("Bounds.Dense", 1, 10, 10, 0),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, M}},
      {"times 1 ms..10 s, 50 buckets",
       Histogram::GetOrCreateTimes("Bounds.Times", TimeSpan::FromMilliseconds(1),
                                   TimeSpan::FromSeconds(10), 50, 0),
       {0,    1,    2,    3,    4,    5,    6,    7,    8,    10,   12,   14,   17,
        20,   24,   29,   34,   40,   48,   57,   68,   81,   96,   114,  135,  160,
        190,  226,  268,  318,  378,  449,  533,  633,  752,  894,  1062, 1262, 1500,
        1782, 2117, 2516, 2990, 3553, 4222, 5017, 5961, 7083, 8416, 10000, M}},
      {"linear 1..100, 10 buckets", LinearHistogram::GetOrCreate("Bounds.Lin", 1, 100, 10, 0),
       {0, 1, 13, 26, 38, 51, 63, 75, 88, 100, M}},
      {"linear 1..13, 14 buckets", LinearHistogram::GetOrCreate("Bounds.Lin13", 1, 13, 14, 0),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, M}},
      {"linear 1..1, 2 buckets taken as 1..2, 3 buckets",
       LinearHistogram::GetOrCreate("Bounds.Two", 1, 1, 2, 0),
       {0, 1, 2, M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fatal on purpose: Boundaries() would otherwise cast the dummy to a type it does not have.
    ASSERT_NE(c.histogram, DummyHistogram::Instance());
    EXPECT_EQ(Boundaries(c.histogram), c.boundaries);
  }
  // The same four bytes appear, lowest first, at the end of the serialized description tested
  // below, so a different checksum computation shows up in both places.
  EXPECT_EQ(static_cast<Histogram*>(cases[0].histogram)->bucket_ranges()->checksum(),
            0xA4D4A110u);
  // Histograms with equal boundaries share one table.
  EXPECT_EQ(static_cast<Histogram*>(Histogram::GetOrCreate("Bounds.Exp2", 1, 100, 10, 0))
                ->bucket_ranges(),
            static_cast<Histogram*>(cases[0].histogram)->bucket_ranges());
}

TEST(HistogramTest, ArgumentValidation) {
  // The first numbers are the request. ok is the expected return value, the adjusted fields are
  // what the arguments hold after the call, and too_many tells whether the bucket count is also
  // reported separately.
  struct Case {
    const char* name;
    int32_t min, max;
    size_t buckets;
    bool ok;
    int32_t adjusted_min, adjusted_max;
    size_t adjusted_buckets;
    bool too_many;
  };
  // A range has room for at most max - min + 2 buckets, one per value plus underflow and overflow:
  // 1..10 allows 11, so 12 is cut to 11 and refused. The least is 3. Raising a minimum of 0 to 1
  // or lowering INT32_MAX by one is accepted, whereas swapped or equal bounds are repaired but
  // refused. Above 1002 buckets the count falls back to 102, except for the use counter name,
  // which keeps its 1003.
  const Case cases[] = {
      {"Validate.Swapped", 5, 3, 10, false, 3, 5, 4, false},
      {"Validate.MinZero", 0, 100, 10, true, 1, 100, 10, false},
      {"Validate.MaxTop", 1, INT32_MAX, 10, true, 1, INT32_MAX - 1, 10, false},
      {"Validate.BothBelowOne", -5, -1, 10, false, 1, 2, 3, false},
      {"Validate.Buckets1002", 1, 1001, 1002, true, 1, 1001, 1002, false},
      {"Validate.Buckets1002Narrow", 1, 1000, 1002, false, 1, 1000, 1001, false},
      {"Validate.Buckets1003", 1, 2000, 1003, false, 1, 2000, 102, true},
      {"Fyrel.UseCounter.Features", 1, 2000, 1003, true, 1, 2000, 1003, true},
      {"Validate.Equal", 7, 7, 10, false, 7, 8, 3, false},
      {"Validate.TwoBuckets", 1, 100, 2, false, 1, 100, 3, false},
      {"Validate.TooFine", 1, 10, 12, false, 1, 10, 11, false},
      {"Validate.Finest", 1, 10, 11, true, 1, 10, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t bad_before = test::HistogramSampleCount(kBadArguments, ReportSample(c.name));
    const int32_t many_before = test::HistogramSampleCount(kTooManyBuckets, ReportSample(c.name));
    // The arguments are rewritten in place, even when the call returns false, so each case works
    // on copies.
    int32_t min = c.min, max = c.max;
    size_t buckets = c.buckets;
    EXPECT_EQ(ValidateHistogramArguments(c.name, &min, &max, &buckets), c.ok);
    EXPECT_EQ(min, c.adjusted_min);
    EXPECT_EQ(max, c.adjusted_max);
    EXPECT_EQ(buckets, c.adjusted_buckets);
    // A bad-arguments report goes with each false result and with no true one; silent adjustments
    // such as a minimum of 0 leave the count alone.
    EXPECT_EQ(test::HistogramSampleCount(kBadArguments, ReportSample(c.name)),
              bad_before + (c.ok ? 0 : 1));
    // This report does not depend on the result: the use counter name is accepted with 1003
    // buckets and still counted here.
    EXPECT_EQ(test::HistogramSampleCount(kTooManyBuckets, ReportSample(c.name)),
              many_before + (c.too_many ? 1 : 0));
  }
}

TEST(HistogramTest, BadArgumentsGiveTheDummyAndMakeNothing) {
  // Validation could repair these bounds to 3..5, but a request it calls bad is not carried out
  // with the repaired values.
  EXPECT_EQ(Histogram::GetOrCreate("Create.Swapped", 5, 3, 10, 0), DummyHistogram::Instance());
  EXPECT_EQ(LinearHistogram::GetOrCreate("Create.Equal", 4, 4, 10, 0),
            DummyHistogram::Instance());
  // Since nothing was registered, the refused name is still free for a proper request.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Create.Swapped"), nullptr);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Create.Equal"), nullptr);

  // Adjusted but good arguments make the histogram with the adjusted ones.
  BaseHistogram* adjusted = Histogram::GetOrCreate("Create.Adjusted", 0, INT32_MAX, 10, 0);
  ASSERT_NE(adjusted, DummyHistogram::Instance());
  EXPECT_TRUE(adjusted->MatchesArguments(1, INT32_MAX - 1, 10));
  // The repeated request goes through the same adjustment before it is compared. Matching the raw
  // 0 and INT32_MAX against the stored 1 and INT32_MAX - 1 would turn it into a mismatch.
  EXPECT_EQ(Histogram::GetOrCreate("Create.Adjusted", 0, INT32_MAX, 10, 0), adjusted);
}

TEST(HistogramTest, MismatchedRequestGivesTheDummyAndLeavesTheHistogram) {
  constexpr char kName[] = "Mismatch.Base";
  BaseHistogram* histogram = Histogram::GetOrCreate(kName, 1, 100, 10, BaseHistogram::kCallerFlag);
  ASSERT_NE(histogram, DummyHistogram::Instance());
  histogram->Add(7);
  // The flags differ from those of the first request and do not matter for the match; kind, bounds
  // and bucket count do.
  EXPECT_EQ(Histogram::GetOrCreate(kName, 1, 100, 10, 0), histogram);

  struct Case {
    const char* what;
    // A function pointer delays the request until the loop has read the report count. The lambdas
    // capture nothing, as the conversion to a pointer demands, so they repeat the name as a
    // literal that has to stay equal to kName.
    BaseHistogram* (*ask)();
  };
  const Case cases[] = {
      {"another minimum", [] { return Histogram::GetOrCreate("Mismatch.Base", 2, 100, 10, 0); }},
      {"another maximum", [] { return Histogram::GetOrCreate("Mismatch.Base", 1, 200, 10, 0); }},
      {"another bucket count",
       [] { return Histogram::GetOrCreate("Mismatch.Base", 1, 100, 20, 0); }},
      {"another kind", [] { return LinearHistogram::GetOrCreate("Mismatch.Base", 1, 100, 10, 0); }},
      {"sparse", [] { return SparseHistogram::GetOrCreate("Mismatch.Base", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t before = test::HistogramSampleCount(kMismatch, ReportSample(kName));
    EXPECT_EQ(c.ask(), DummyHistogram::Instance());
    EXPECT_EQ(test::HistogramSampleCount(kMismatch, ReportSample(kName)), before + 1);
  }
  // After five refused requests the first histogram is still the registered one, with its kind,
  // its arguments and its single sample unchanged.
  EXPECT_EQ(StatisticsRecorder::FindHistogram(kName), histogram);
  EXPECT_EQ(histogram->Kind(), HistogramKind::kHistogram);
  EXPECT_TRUE(histogram->MatchesArguments(1, 100, 10));
  EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 1);
  EXPECT_EQ(histogram->SnapshotAll()->GetCount(7), 1);
}

TEST(HistogramTest, AddClampsIntoTheTableAndDropsNonPositiveCounts) {
  BaseHistogram* histogram = Histogram::GetOrCreate("Add.Clamp", 1, 100, 10, 0);
  // Cut to INT32_MAX - 1, because the last boundary is exclusive and the value itself would lie in
  // no bucket.
  histogram->Add(INT32_MAX);
  // Negative values count as 0, so this one raises the underflow bucket and adds nothing to the
  // sum.
  histogram->Add(-5);
  histogram->AddCount(50, 3);
  histogram->AddCount(50, 0);   // reported, dropped
  histogram->AddCount(50, -2);  // reported, dropped
  const std::unique_ptr<HistogramSampleSet> samples = histogram->SnapshotAll();
  EXPECT_EQ(samples->GetCount(INT32_MAX - 1), 1);  // the overflow bucket [100, max)
  // Reads the same bucket as the check above: GetCount() gives the count of the bucket around a
  // value, not of the value alone.
  EXPECT_EQ(samples->GetCount(100), 1);
  EXPECT_EQ(samples->GetCount(0), 1);
  EXPECT_EQ(samples->GetCount(50), 3);
  EXPECT_EQ(samples->TotalCount(), 5);
  // The clamped sample adds INT32_MAX - 1, the -5 adds 0 and three times 50 add 150. The sum needs
  // 64 bits, as it is already beyond int32_t.
  EXPECT_EQ(samples->sum(), int64_t{INT32_MAX - 1} + 150);
}

TEST(HistogramTest, TimeSamplesInMillisecondsAndMicroseconds) {
  // A sparse histogram shows the recorded values unclamped.
  BaseHistogram* histogram = SparseHistogram::GetOrCreate("Add.Times", 0);
  // Conversion drops the fraction towards zero: 1999 microseconds become 1 ms, and -1999 become
  // -1, not -2.
  histogram->AddTimeMilliseconds(TimeSpan::FromMicroseconds(1999));
  histogram->AddTimeMilliseconds(TimeSpan::FromMicroseconds(-1999));
  // 30 days are more milliseconds than an int32_t holds, so the sample stops at INT32_MAX, as does
  // TimeSpan::Max() below. TimeSpan::Min() stops at INT32_MIN.
  histogram->AddTimeMilliseconds(TimeSpan::FromDays(30));
  histogram->AddTimeMilliseconds(TimeSpan::Max());
  histogram->AddTimeMilliseconds(TimeSpan::Min());
  histogram->AddTimeMicroseconds(TimeSpan::FromMicroseconds(5));
  histogram->AddTimeMicroseconds(TimeSpan::FromSeconds(3000));
  // Microsecond samples are recorded only when the clock has high resolution. The replaced query
  // answers no for the one sample in between; it must be put back, or later microsecond samples in
  // this process would be dropped as well.
  const internal::HighResolutionQuery previous =
      internal::SetHighResolutionQueryForTesting([] { return false; });
  histogram->AddTimeMicroseconds(TimeSpan::FromMicroseconds(6));  // dropped
  internal::SetHighResolutionQueryForTesting(previous);

  const std::unique_ptr<HistogramSampleSet> samples = histogram->SnapshotAll();
  // Asked after the real query is back, since the outcome depends on the machine. With a
  // high-resolution clock the 3000 seconds, 3000000000 microseconds, are the third sample at
  // INT32_MAX; without one, that sample and the 5 are missing.
  const bool high_resolution = TickTime::IsHighResolution();
  EXPECT_EQ(samples->GetCount(1), 1);
  EXPECT_EQ(samples->GetCount(-1), 1);
  EXPECT_EQ(samples->GetCount(INT32_MAX), high_resolution ? 3 : 2);
  EXPECT_EQ(samples->GetCount(INT32_MIN), 1);
  EXPECT_EQ(samples->GetCount(5), high_resolution ? 1 : 0);
  EXPECT_EQ(samples->GetCount(6), 0);
}

TEST(HistogramTest, TimeBoundsBeyondInt32Saturate) {
  // 30 days are 2592000000 ms: cut to 32 bits they would read -1702967296.
  BaseHistogram* histogram = Histogram::GetOrCreateTimes(
      "Times.Huge", TimeSpan::FromMilliseconds(1), TimeSpan::FromDays(30), 50, 0);
  ASSERT_NE(histogram, DummyHistogram::Instance());
  // The 30 days first saturate to INT32_MAX, and validation then lowers that by one, like any
  // maximum at the top of the range.
  EXPECT_TRUE(histogram->MatchesArguments(1, INT32_MAX - 1, 50));
  // TimeSpan::Max() saturates to the same bound, so this request matches and finds the existing
  // histogram.
  EXPECT_EQ(Histogram::GetOrCreateTimes("Times.Huge", TimeSpan::FromMilliseconds(1),
                                        TimeSpan::Max(), 50, 0),
            histogram);
  // The lower bound saturates to INT32_MIN and is raised to 1, an adjustment that does not refuse
  // the request.
  EXPECT_EQ(Histogram::GetOrCreateTimes("Times.Negative", TimeSpan::Min(),
                                        TimeSpan::FromSeconds(1), 50, 0)
                ->Kind(),
            HistogramKind::kHistogram);
}

TEST(HistogramTest, RecordingFunctions) {
  // The last argument is an exclusive maximum: 3 gives single-value buckets for 0, 1 and 2, and an
  // overflow bucket from 3 up, which takes the 5.
  RecordExactLinearHistogram("Record.Exact", 1, 3);
  RecordExactLinearHistogram("Record.Exact", 5, 3);  // overflow bucket
  BaseHistogram* exact = StatisticsRecorder::FindHistogram("Record.Exact");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(Boundaries(exact), (std::vector<int32_t>{0, 1, 2, 3, INT32_MAX}));
  EXPECT_EQ(exact->flags(), BaseHistogram::kCallerFlag);
  EXPECT_EQ(exact->SnapshotAll()->GetCount(3), 1);

  RecordPercentageHistogram("Record.Percent", 40);
  BaseHistogram* percent = StatisticsRecorder::FindHistogram("Record.Percent");
  ASSERT_NE(percent, nullptr);
  // 102 buckets over 1..101 give each percentage from 0 to 100 a bucket of its own; only values
  // above 100 overflow.
  EXPECT_TRUE(percent->MatchesArguments(1, 101, 102));
  EXPECT_EQ(percent->Kind(), HistogramKind::kLinearHistogram);

  RecordTimesHistogram("Record.Times", TimeSpan::FromMilliseconds(250));
  BaseHistogram* times = StatisticsRecorder::FindHistogram("Record.Times");
  ASSERT_NE(times, nullptr);
  EXPECT_TRUE(times->MatchesArguments(1, 10000, 50));
  // With these default bounds, 1 ms to 10 s in 50 buckets, 250 lies in [226, 268).
  EXPECT_EQ(times->SnapshotAll()->GetCount(250), 1);

  // The sample comes before the minimum and maximum, all three being time spans; the bounds are
  // stored in milliseconds.
  RecordCustomTimesHistogram("Record.CustomTimes", TimeSpan::FromSeconds(2),
                             TimeSpan::FromMilliseconds(10), TimeSpan::FromSeconds(60), 20);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Record.CustomTimes")
                  ->MatchesArguments(10, 60000, 20));

  // The bounds are plain microsecond numbers here. Only the arguments are checked, because without
  // a high-resolution clock the sample would be dropped.
  RecordMicrosecondsHistogram("Record.Micros", TimeSpan::FromMicroseconds(300), 1, 1000000, 50);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Record.Micros")->MatchesArguments(1, 1000000, 50));
}

TEST(HistogramTest, ParametersAndSerializedDescription) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  BaseHistogram* histogram = Histogram::GetOrCreate("x", 1, 100, 10, BaseHistogram::kCallerFlag);
  EXPECT_EQ(Json(histogram->Parameters()),
            R"({"bucket_count":10,"max":100,"min":1,"type":"HISTOGRAM"})");
  EXPECT_EQ(Json(LinearHistogram::GetOrCreate("y", 1, 13, 14, 0)->Parameters()),
            R"({"bucket_count":14,"max":13,"min":1,"type":"LINEAR_HISTOGRAM"})");

  PayloadBuffer buffer;
  histogram->SerializeInfo(&buffer);
  // A string is written as a 4-byte length and its characters, filled up to a multiple of 4, so
  // "x" takes 8 bytes. With five 4-byte fields, lowest byte first, that makes 28. Readers depend
  // on this order.
  const uint8_t expected[] = {
      1,    0,    0,    0,    'x',  0,    0,    0,     // name
      1,    0,    0,    0,                             // flags
      1,    0,    0,    0,                             // declared minimum
      100,  0,    0,    0,                             // declared maximum
      10,   0,    0,    0,                             // bucket count
      0x10, 0xA1, 0xD4, 0xA4,                          // table checksum
  };
  // The size check has to be fatal, or the comparison could read past the end of a shorter
  // payload.
  ASSERT_EQ(buffer.payload_size(), sizeof(expected));
  EXPECT_EQ(std::memcmp(buffer.payload(), expected, sizeof(expected)), 0);
}

TEST(HistogramTest, FindCorruption) {
  // Each case spoils one property, so that exactly one bit is expected. extra_redundant shifts the
  // redundant count away from the total of the buckets, in either direction.
  struct Case {
    const char* what;
    std::vector<int32_t> entries;
    bool break_checksum;
    int32_t extra_redundant;
    uint32_t bits;
  };
  // The redundant count may differ from the bucket total by up to 5. With 2 samples, an extra 6
  // makes 8 against 2 and is reported; an extra 5 makes 7 and passes. Boundaries must rise
  // strictly, so two equal neighbours are an error.
  const Case cases[] = {
      {"sound", {0, 1, 5, INT32_MAX}, false, 0, 0},
      {"redundant count 5 above", {0, 1, 5, INT32_MAX}, false, 5, 0},
      {"redundant count 6 above", {0, 1, 5, INT32_MAX}, false, 6, Histogram::kCountTooHigh},
      {"redundant count 5 below", {0, 1, 5, INT32_MAX}, false, -5, 0},
      {"redundant count 6 below", {0, 1, 5, INT32_MAX}, false, -6, Histogram::kCountTooLow},
      {"checksum", {0, 1, 5, INT32_MAX}, true, 0, Histogram::kChecksumMismatch},
      {"order", {0, 5, 5, INT32_MAX}, false, 0, Histogram::kBoundaryOrderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BucketRangeTable table(c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) table.set_range(i, c.entries[i]);
    // Computed for the disordered table too, so that case reports only its order. The checksum
    // case spoils the value afterwards.
    table.UpdateChecksum();
    if (c.break_checksum) table.set_checksum(table.checksum() + 1);
    Histogram histogram(InternHistogramName("Corruption.Direct"), &table);
    SampleVector samples(1, &table);
    samples.Accumulate(1, 2);
    // Changes the redundant count alone and leaves the buckets and the sum as they are.
    samples.IncreaseSumAndCount(0, c.extra_redundant);
    EXPECT_EQ(histogram.FindCorruption(samples), c.bits);
  }
}

TEST(HistogramTest, SnapshotsAndLogging) {
  BaseHistogram* histogram = Histogram::GetOrCreate("Snapshot.Flow", 1, 100, 10, 0);
  histogram->Add(3);
  histogram->AddCount(40, 2);

  std::unique_ptr<HistogramSampleSet> unlogged = histogram->SnapshotUnlogged();
  EXPECT_EQ(unlogged->TotalCount(), 3);
  EXPECT_EQ(unlogged->id(), HashHistogramName("Snapshot.Flow"));
  // Moves the contents of the snapshot from the unlogged to the logged set. The unlogged count
  // falls to 0 while the full count stays at 3.
  histogram->MarkLogged(*unlogged);
  EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 0);
  EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 3);

  histogram->Add(60);
  // Takes the snapshot and marks it as logged in one call, so the next delta is empty until
  // something new is recorded.
  std::unique_ptr<HistogramSampleSet> delta = histogram->TakeDelta();
  EXPECT_EQ(delta->TotalCount(), 1);
  EXPECT_EQ(delta->GetCount(60), 1);
  EXPECT_EQ(delta->sum(), 60);
  EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 0);
  EXPECT_EQ(histogram->TakeDelta()->TotalCount(), 0);

  histogram->Add(1);
  // Unlike TakeDelta(), this leaves the sample in the unlogged set, which still matters for the
  // count of 11 below.
  EXPECT_EQ(histogram->TakeFinalDelta()->TotalCount(), 1);
  EXPECT_EQ(histogram->TakeFinalDelta()->TotalCount(), 1);  // takes nothing away
  const std::unique_ptr<HistogramSampleSet> all = histogram->SnapshotAll();
  EXPECT_EQ(all->TotalCount(), 5);
  EXPECT_EQ(all->sum(), 3 + 80 + 60 + 1);
  EXPECT_EQ(all->redundant_count(), 5);

  // Samples added from another set or a payload go to the unlogged set.
  PayloadBuffer buffer;
  all->WriteToPayload(&buffer);
  PayloadReader reader(buffer);
  EXPECT_TRUE(histogram->AddSamplesFromPayload(&reader));
  histogram->AddSamples(*all);
  // One sample left by the final delta, five from the payload and five from the set make 11. The
  // value 40 had 2 samples and gains 2 from each source, hence 6.
  EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 11);
  EXPECT_EQ(histogram->SnapshotAll()->GetCount(40), 6);
}

TEST(HistogramTest, LinearDescriptionsLabelBuckets) {
  // The list ends at the entry with a null text. The value 1 occurs twice, and the later text,
  // "uno", wins.
  const LinearHistogram::DescriptionPair descriptions[] = {
      {1, "one"}, {2, "two"}, {1, "uno"}, {0, nullptr}};
  auto* histogram = static_cast<LinearHistogram*>(LinearHistogram::GetOrCreateWithDescriptions(
      "Linear.Described", 1, 3, 4, 0, descriptions));
  ASSERT_EQ(histogram->Kind(), HistogramKind::kLinearHistogram);
  // With 4 buckets over 1..3 the index equals the lower boundary. A bucket without a description
  // is labelled with that boundary as a number.
  EXPECT_EQ(histogram->BucketLabel(0), "0");
  EXPECT_EQ(histogram->BucketLabel(1), "uno");
  EXPECT_EQ(histogram->BucketLabel(2), "two");
  EXPECT_EQ(histogram->BucketLabel(3), "3");

  // Found again, the histogram keeps the descriptions it was made with.
  const LinearHistogram::DescriptionPair others[] = {{3, "three"}, {0, nullptr}};
  EXPECT_EQ(LinearHistogram::GetOrCreateWithDescriptions("Linear.Described", 1, 3, 4, 0, others),
            histogram);
  EXPECT_EQ(histogram->BucketLabel(3), "3");
}

TEST(HistogramTest, PersistentKindsOverRecordsWithoutASegment) {
  BucketRangeTable boolean_table(4);
  for (size_t i = 0; i < 3; ++i) boolean_table.set_range(i, static_cast<int32_t>(i));
  boolean_table.set_range(3, INT32_MAX);
  boolean_table.UpdateChecksum();
  // Each histogram needs two records, the first for its unlogged and the second for its logged
  // samples. They, the table and the reference are declared before the histogram, so that they
  // outlive it.
  HistogramSampleMetadata records[2];
  std::atomic<uint32_t> counts_reference{0};
  // A null allocator stands for the absent segment; recording has to work all the same, as the
  // counts further down show.
  LazyPersistentAllocation counts(nullptr, &counts_reference, 0x53215531, 24, 0);
  LazyPersistentAllocation logged_counts(nullptr, &counts_reference, 0x53215531, 24, 12);
  BooleanHistogram boolean(InternHistogramName("Persistent.Boolean"), &boolean_table, counts,
                           logged_counts, &records[0], &records[1]);
  EXPECT_EQ(boolean.Kind(), HistogramKind::kBooleanHistogram);
  EXPECT_EQ(boolean.NameHash(), HashHistogramName("Persistent.Boolean"));
  EXPECT_EQ(records[1].id, records[0].id);
  boolean.Add(0);
  boolean.Add(1);
  boolean.Add(1);
  EXPECT_EQ(boolean.SnapshotAll()->GetCount(1), 2);
  // Read straight from the record owned by the test: the three additions went through the pointer
  // given to the constructor.
  EXPECT_EQ(records[0].redundant_count.load(), 3);
  EXPECT_EQ(Json(boolean.Parameters()),
            R"({"bucket_count":3,"max":2,"min":1,"type":"BOOLEAN_HISTOGRAM"})");

  BucketRangeTable custom_table(5);
  const int32_t entries[] = {0, 5, 10, 50, INT32_MAX};
  for (size_t i = 0; i < 5; ++i) custom_table.set_range(i, entries[i]);
  custom_table.UpdateChecksum();
  HistogramSampleMetadata custom_records[2];
  // The declared minimum and maximum are not passed in; 5 and 50 below come from the table, its
  // second and its next-to-last entry.
  CustomHistogram custom(InternHistogramName("Persistent.Custom"), &custom_table, counts,
                         logged_counts, &custom_records[0], &custom_records[1]);
  EXPECT_EQ(custom.Kind(), HistogramKind::kCustomHistogram);
  custom.SetFlags(BaseHistogram::kPersistentFlag);
  PayloadBuffer buffer;
  custom.SerializeInfo(&buffer);
  PayloadReader reader(buffer);
  std::string name;
  int32_t flags = 0, min = 0, max = 0, buckets = 0;
  uint32_t checksum = 0;
  // The fields have to be read in the order they were written. The chain stops at the first failed
  // read, and the fatal check keeps the values from being compared then.
  ASSERT_TRUE(reader.ReadString(&name) && reader.ReadInt(&flags) && reader.ReadInt(&min) &&
              reader.ReadInt(&max) && reader.ReadInt(&buckets) && reader.ReadUInt32(&checksum));
  EXPECT_EQ(name, "Persistent.Custom");
  EXPECT_EQ(flags, BaseHistogram::kPersistentFlag);
  EXPECT_EQ(min, 5);
  EXPECT_EQ(max, 50);
  EXPECT_EQ(buckets, 4);
  EXPECT_EQ(checksum, custom_table.checksum());
  // A custom histogram appends its inner boundaries after the checksum, since they cannot be
  // computed from minimum, maximum and count. The leading 0 and the closing INT32_MAX are left
  // out: 5 entries give 3.
  std::vector<int32_t> inner(3);
  for (int32_t& boundary : inner) ASSERT_TRUE(reader.ReadInt(&boundary));
  EXPECT_EQ(inner, (std::vector<int32_t>{5, 10, 50}));
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(HistogramTest, ThreadsCreatingAndRecordingOneNameLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kSamplesPerThread = 3000;
  // Sized in advance so that each thread writes only its own element and no lock is needed.
  std::vector<BaseHistogram*> seen(kThreads);
  test::RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < kSamplesPerThread; ++i) {
      // Asked for again in each round, so that the threads race both to create the name and to
      // look it up while others record.
      BaseHistogram* histogram =
          LinearHistogram::GetOrCreate("Threads.Shared", 1, 13, 14, BaseHistogram::kCallerFlag);
      if (i == 0) seen[t] = histogram;
      // 3000 is a multiple of 15, so each thread records each value from 0 to 14 exactly 200
      // times, wherever it starts.
      histogram->Add((t + i) % 15);
    }
  });

  BaseHistogram* registered = StatisticsRecorder::FindHistogram("Threads.Shared");
  ASSERT_NE(registered, nullptr);
  for (BaseHistogram* histogram : seen) EXPECT_EQ(histogram, registered);
  const std::unique_ptr<HistogramSampleSet> samples = registered->SnapshotAll();
  EXPECT_EQ(samples->TotalCount(), kThreads * kSamplesPerThread);
  // Both totals must be 24000; a lost update in either the buckets or the redundant count would
  // set them apart.
  EXPECT_EQ(samples->redundant_count(), kThreads * kSamplesPerThread);
  std::vector<int32_t> expected(14, 0);
  int64_t expected_sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSamplesPerThread; ++i) {
      const int value = (t + i) % 15;
      // 13 and 14 share the overflow bucket, which therefore gets 3200 samples, while each of the
      // others gets 1600.
      ++expected[value < 13 ? value : 13];
      expected_sum += value;
    }
  }
  for (int32_t value = 0; value < 14; ++value) {
    EXPECT_EQ(samples->GetCount(value), expected[value]) << value;
  }
  // The sum keeps the recorded values, 14 included, although the bucket starts at 13: 8 * 200 *
  // 105 = 168000.
  EXPECT_EQ(samples->sum(), expected_sum);
}

}  // namespace
}  // namespace base
