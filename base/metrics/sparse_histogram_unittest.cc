/*
 * Runs sparse histograms through recording, logging, payloads, name conflicts and concurrent adds,
 * then checks that the dummy histogram swallows whatever it is given. Histograms are reached by
 * name through StatisticsRecorder, so tests use names of their own, and the conflict test compares
 * report counts with a value read beforehand. The test that occupies the report name itself works
 * in a temporary recorder.
 */
#include "base/metrics/sparse_histogram.h"

#include <memory>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/payload_buffer.h"
#include "base/test/run_concurrently.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kMismatch[] = "Histogram.MismatchedConstructionArguments";

// Has to use the same conversion as SparseHistogram::GetOrCreate, the low 32 bits of the hash read
// as signed, or the lookups would miss the reported sample.
int32_t ReportSample(const char* name) {
  return static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name)));
}

std::string Json(const ValueDict& dict) {
  std::string json;
  // A failed write is recorded as a test failure but does not end the helper, so the caller still
  // compares whatever text was produced.
  EXPECT_TRUE(JsonWriter::Write(ValueConstView(dict), &json, kJsonWriterMaxDepth));
  return json;
}

TEST(SparseHistogramTest, CountsValuesUnclamped) {
  RecordSparseHistogram("Sparse.A", -7);
  RecordSparseHistogram("Sparse.A", 2147483647);
  RecordSparseHistogram("Sparse.A", -7);
  BaseHistogram* histogram = StatisticsRecorder::FindHistogram("Sparse.A");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->Kind(), HistogramKind::kSparseHistogram);
  EXPECT_EQ(histogram->flags(), BaseHistogram::kCallerFlag);
  EXPECT_EQ(histogram->NameHash(), HashHistogramName("Sparse.A"));
  // An existing sparse histogram is returned as it is, whatever flags are asked for now.
  EXPECT_EQ(SparseHistogram::GetOrCreate("Sparse.A", 0), histogram);

  const std::unique_ptr<HistogramSampleSet> samples = histogram->SnapshotAll();
  EXPECT_EQ(samples->GetCount(-7), 2);
  EXPECT_EQ(samples->GetCount(2147483647), 1);
  EXPECT_EQ(samples->GetCount(0), 0);
  // Two samples of -7 give the -14. The sum is 64-bit, and the extreme value goes into it
  // unclamped.
  EXPECT_EQ(samples->sum(), int64_t{2147483647} - 14);
  EXPECT_EQ(Json(histogram->Parameters()), R"({"type":"SPARSE_HISTOGRAM"})");
  EXPECT_FALSE(histogram->MatchesArguments(0, 0, 0));

  histogram->AddCount(3, 0);  // reported, dropped
  // The three samples recorded at the start; the zero count added nothing.
  EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 3);
}

TEST(SparseHistogramTest, LoggingAndDeltas) {
  BaseHistogram* histogram = SparseHistogram::GetOrCreate("Sparse.Flow", 0);
  histogram->AddCount(5, 2);
  // The snapshot is finished and its lock released before MarkLogged takes the lock again. The
  // temporary lives until the end of the statement, so the reference stays valid.
  histogram->MarkLogged(*histogram->SnapshotUnlogged());
  EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 0);
  histogram->Add(9);
  std::unique_ptr<HistogramSampleSet> delta = histogram->TakeDelta();
  EXPECT_EQ(delta->GetCount(9), 1);
  // The two samples of 5 were already marked as logged, so a delta must not deliver them again.
  EXPECT_EQ(delta->GetCount(5), 0);
  // The first TakeDelta moved the 9 to the logged set, leaving nothing to hand out.
  EXPECT_EQ(histogram->TakeDelta()->TotalCount(), 0);
  histogram->Add(9);
  EXPECT_EQ(histogram->TakeFinalDelta()->GetCount(9), 1);
  // Two samples of 5 and two of 9. The last 9 is still unlogged, because TakeFinalDelta only
  // looks, and the full snapshot counts it all the same.
  EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 4);

  PayloadBuffer buffer;
  histogram->SnapshotAll()->WriteToPayload(&buffer);
  PayloadReader reader(buffer);
  // The histogram's own snapshot is merged back into it, which doubles each count: value 5 goes
  // from 2 to 4.
  EXPECT_TRUE(histogram->AddSamplesFromPayload(&reader));
  EXPECT_EQ(histogram->SnapshotAll()->GetCount(5), 4);

  PayloadBuffer info;
  histogram->SerializeInfo(&info);
  PayloadReader info_reader(info);
  std::string name;
  int32_t flags = -1;
  // The && fixes the reading order, name before flags, to match how they were written. Starting
  // flags at -1 shows that the 0 really came from the buffer.
  ASSERT_TRUE(info_reader.ReadString(&name) && info_reader.ReadInt(&flags));
  EXPECT_EQ(name, "Sparse.Flow");
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(info_reader.remaining(), 0u);
}

TEST(SparseHistogramTest, KindConflictsGiveTheDummy) {
  BaseHistogram* bucketed = Histogram::GetOrCreate("Conflict.Bucketed", 1, 100, 10, 0);
  // The report histogram is shared with other tests, so the check is for one more sample than
  // before, not for an exact count.
  const int32_t before = test::HistogramSampleCount(kMismatch, ReportSample("Conflict.Bucketed"));
  EXPECT_EQ(SparseHistogram::GetOrCreate("Conflict.Bucketed", 0), DummyHistogram::Instance());
  EXPECT_EQ(test::HistogramSampleCount(kMismatch, ReportSample("Conflict.Bucketed")), before + 1);
  // The conflict must not replace the histogram that owns the name.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Conflict.Bucketed"), bucketed);

  BaseHistogram* sparse = SparseHistogram::GetOrCreate("Conflict.Sparse", 0);
  const int32_t sparse_before =
      test::HistogramSampleCount(kMismatch, ReportSample("Conflict.Sparse"));
  // The same conflict the other way round: a bucketed kind asks for a name that is already sparse.
  EXPECT_EQ(LinearHistogram::GetOrCreate("Conflict.Sparse", 1, 10, 11, 0),
            DummyHistogram::Instance());
  EXPECT_EQ(test::HistogramSampleCount(kMismatch, ReportSample("Conflict.Sparse")),
            sparse_before + 1);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Conflict.Sparse"), sparse);
}

TEST(SparseHistogramTest, ReportNameTakenByAnotherKindDoesNotLoop) {
  // The report name must be free for the bucketed histogram below. In the shared recorder an
  // earlier mismatch may have registered it as sparse already.
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  BaseHistogram* squatter = Histogram::GetOrCreate(kMismatch, 1, 100, 10, 0);
  ASSERT_EQ(squatter->Kind(), HistogramKind::kHistogram);
  // Reporting the mismatch of the report histogram itself is skipped.
  EXPECT_EQ(SparseHistogram::GetOrCreate(kMismatch, 0), DummyHistogram::Instance());
  // Another name's mismatch goes to the squatter's name, which is no sparse
  // histogram: dropped into the dummy, once.
  Histogram::GetOrCreate("Loop.Base", 1, 100, 10, 0);
  // Asking for maximum 50 where 100 is registered is a mismatch. Its report finds the report name
  // held by another kind, and GetOrCreate then returns the dummy without reporting again, which
  // ends the chain.
  EXPECT_EQ(Histogram::GetOrCreate("Loop.Base", 1, 50, 10, 0), DummyHistogram::Instance());
  EXPECT_EQ(squatter->SnapshotAll()->TotalCount(), 0);
}

TEST(SparseHistogramTest, ThreadsLoseNoSample) {
  constexpr int kThreads = 8;
  constexpr int kSamplesPerThread = 2000;
  BaseHistogram* histogram = SparseHistogram::GetOrCreate("Sparse.Threads", 0);
  test::RunConcurrently(kThreads, [&](int t) {
    // Each thread has 50 values of its own; thread 2 uses -2000 to -1951. The ranges do not
    // overlap, so threads keep adding new values while others do the same, and a lost sample can
    // be traced to its thread.
    for (int i = 0; i < kSamplesPerThread; ++i) histogram->AddCount(i % 50 - t * 1000, 1);
  });
  const std::unique_ptr<HistogramSampleSet> samples = histogram->SnapshotAll();
  EXPECT_EQ(samples->TotalCount(), kThreads * kSamplesPerThread);
  EXPECT_EQ(samples->redundant_count(), kThreads * kSamplesPerThread);
  for (int t = 0; t < kThreads; ++t) {
    // The value -t * 1000 comes up whenever i % 50 is 0, which is 2000 / 50 = 40 times per thread.
    EXPECT_EQ(samples->GetCount(-t * 1000), kSamplesPerThread / 50) << t;
  }
}

TEST(DummyHistogramTest, DropsEverything) {
  DummyHistogram* dummy = DummyHistogram::Instance();
  EXPECT_EQ(DummyHistogram::Instance(), dummy);
  EXPECT_STREQ(dummy->name(), "dummy_histogram");
  EXPECT_EQ(dummy->NameHash(), 0xCE7FC84D2C009749ull);
  EXPECT_EQ(dummy->Kind(), HistogramKind::kDummyHistogram);
  EXPECT_EQ(dummy->flags(), 0);
  EXPECT_TRUE(dummy->MatchesArguments(1, 2, 3));
  // The dummy is not registered, so its name cannot be found and stays out of the recorder.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("dummy_histogram"), nullptr);

  dummy->Add(5);
  dummy->AddCount(5, 10);
  dummy->AddTimeMilliseconds(TimeSpan::FromSeconds(1));
  PayloadBuffer payload;
  payload.WriteInt64(5);
  payload.WriteInt(1);
  PayloadReader reader(payload);
  // Reports success without consuming input, so a caller that gets the dummy does not take it for
  // a bad payload.
  EXPECT_TRUE(dummy->AddSamplesFromPayload(&reader));
  EXPECT_EQ(reader.read_index(), 0u);  // nothing was read

  // Each way of taking samples has to return a usable empty set, not null, since callers
  // dereference the result without a check.
  std::vector<std::unique_ptr<HistogramSampleSet>> snapshots;
  snapshots.push_back(dummy->SnapshotAll());
  snapshots.push_back(dummy->SnapshotUnlogged());
  snapshots.push_back(dummy->TakeDelta());
  snapshots.push_back(dummy->TakeFinalDelta());
  for (const std::unique_ptr<HistogramSampleSet>& samples : snapshots) {
    EXPECT_EQ(samples->TotalCount(), 0);
    EXPECT_EQ(samples->GetCount(5), 0);
    EXPECT_EQ(samples->id(), 0u);
    EXPECT_TRUE(samples->Iterate()->Done());
    EXPECT_EQ(samples->TextBody(), "");
    // The returned sets drop samples too, so writing to one leaves it empty.
    samples->Accumulate(5, 1);
    EXPECT_EQ(samples->TotalCount(), 0);
  }
  EXPECT_EQ(dummy->FindCorruption(*dummy->SnapshotAll()), 0u);
  EXPECT_TRUE(dummy->GraphDict().empty());
  EXPECT_TRUE(dummy->Parameters().empty());
  PayloadBuffer info;
  dummy->SerializeInfo(&info);
  // Not even a name is written, unlike the sparse histogram, which writes its name and flags.
  EXPECT_EQ(info.payload_size(), 0u);
}

}  // namespace
}  // namespace base
