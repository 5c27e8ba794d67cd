// The text forms of sample sets and histograms.
#include "base/metrics/histogram_sample_set.h"

#include <memory>
#include <string>

#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A bar of `dashes` dashes on a 72-character line.
std::string Bar(int dashes) {
  // Up to 72 dashes the result has 73 characters, the O included: three dashes leave 69 spaces.
  // Above 72 the padding is zero, because a negative difference would turn into a huge unsigned
  // length.
  return std::string(dashes, '-') + "O" + std::string(dashes < 72 ? 72 - dashes : 0, ' ');
}

// Gives ten buckets from eleven boundaries; bucket i covers [entry i, entry i + 1), so 11 falls
// into [9, 16). The sample vectors get a raw pointer to the table, so the caller has to keep the
// returned owner alive for as long as they are used.
std::unique_ptr<BucketRangeTable> ExponentialTable() {
  const int32_t entries[] = {0, 1, 2, 3, 5, 9, 16, 29, 54, 100, INT32_MAX};
  auto table = std::make_unique<BucketRangeTable>(11);
  for (size_t i = 0; i < 11; ++i) table->set_range(i, entries[i]);
  // The checksum comes last because it is computed over the boundaries just set.
  table->UpdateChecksum();
  return table;
}

TEST(HistogramBarTest, RoundsHalfAwayAndPads) {
  struct Case {
    double dashes;
    std::string bar;
  };
  for (const Case& c : {Case{0, Bar(0)}, Case{0.5, Bar(1)}, Case{0.49, Bar(0)}, Case{-3, Bar(0)},
                        Case{71.5, Bar(72)}, Case{72, Bar(72)}, Case{75, std::string(75, '-') + "O"}}) {
    // Starting from a non-empty string shows that the bar is appended. -3 is cut to zero dashes,
    // while 75 is drawn in full, past the 72 columns and without padding.
    std::string out = "x";
    AppendHistogramBar(c.dashes, 72, &out);
    EXPECT_EQ(out, "x" + c.bar) << c.dashes;
  }
}

TEST(SampleVectorTextTest, WorkedExample) {
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable();
  SampleVector samples(1, table.get());
  for (int32_t value : {1, 1, 1, 11}) samples.Accumulate(value, 1);
  EXPECT_EQ(samples.TextHeader("x", 0x1),
            "Histogram: x recorded 4 samples, mean = 3.5 (flags = 0x1)");
  // The braces hold the share of samples in lower buckets, so the row for 9 shows 75.0% and the
  // first row has none. A lone empty bucket keeps its row, as 0 does; two or more in succession
  // fold into one line under the first label, as 2, 3 and 5 do here.
  EXPECT_EQ(samples.TextBody(), "0  " + Bar(0) + " (0 = 0.0%)\n" +
                                    "1  " + Bar(3) + " (3 = 75.0%) {0.0%}\n" +
                                    "2  ... \n" +
                                    "9  " + Bar(1) + " (1 = 25.0%) {75.0%}\n" +
                                    "16 ... \n");
}

TEST(SampleVectorTextTest, EmptySingleAndScaledVectors) {
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable();

  SampleVector empty(1, table.get());
  // With no samples there is no mean to show, and flags of zero are left off.
  EXPECT_EQ(empty.TextHeader("e", 0), "Histogram: e recorded 0 samples");
  EXPECT_EQ(empty.TextBody(), "0 ... \n");

  // One bucket only: the single sample is shown where it lies.
  SampleVector single(1, table.get());
  single.Accumulate(100, 2);
  EXPECT_EQ(single.TextHeader("s", 0), "Histogram: s recorded 2 samples, mean = 100.0");
  EXPECT_EQ(single.TextBody(), "0    ... \n100  " + Bar(2) + " (2 = 100.0%) {0.0%}\n");

  // A peak above 72 scales every bar; 0.5 rounds away from zero.
  SampleVector scaled(1, table.get());
  // The peak of 144 halves the bars: 7 becomes 3.5 and so 4 dashes, 1 becomes 0.5 and so 1 dash.
  // The percentages still use the plain counts, 7 of 152 being 4.6%.
  scaled.Accumulate(0, 144);
  scaled.Accumulate(2, 1);
  scaled.Accumulate(60, 7);
  // Labels are padded to 2 + the widest label of a non-empty bucket ("54").
  EXPECT_EQ(scaled.TextBody(), "0   " + Bar(72) + " (144 = 94.7%)\n" +
                                   "1   " + Bar(0) + " (0 = 0.0%) {94.7%}\n" +
                                   "2   " + Bar(1) + " (1 = 0.7%) {94.7%}\n" +
                                   "3   ... \n" +
                                   "54  " + Bar(4) + " (7 = 4.6%) {95.4%}\n" +
                                   "100 " + Bar(0) + " (0 = 0.0%) {100.0%}\n");
}

TEST(SampleVectorTextTest, SharesUseTheFormattersRounding) {
  const std::unique_ptr<BucketRangeTable> table = ExponentialTable();
  SampleVector samples(1, table.get());
  samples.Accumulate(1, 1);
  samples.Accumulate(2, 399);
  const std::string body = samples.TextBody();
  // 1 of 400 is 0.25%: the C99 formatter rounds the tie to even.
  EXPECT_NE(body.find(" (1 = 0.2%) {0.0%}\n"), std::string::npos) << body;
  // 99.75% is a tie too, and its even neighbour lies above: 99.8.
  EXPECT_NE(body.find(" (399 = 99.8%) {0.2%}\n"), std::string::npos) << body;

  SampleVector eighths(1, table.get());
  eighths.Accumulate(1, 1);
  eighths.Accumulate(2, 7);
  EXPECT_NE(eighths.TextBody().find(" (1 = 12.5%) {0.0%}\n"), std::string::npos);
  // The sum of 15 over 8 samples is 1.875, shown with one decimal.
  EXPECT_EQ(eighths.TextHeader("m", 0), "Histogram: m recorded 8 samples, mean = 1.9");
}

TEST(SampleMapTextTest, CommonForm) {
  SampleMap samples(1);
  EXPECT_EQ(samples.TextHeader("sparse", 0), "Histogram: sparse recorded 0 samples");
  EXPECT_EQ(samples.TextBody(), "");

  // The larger value goes in first, yet the body lists the values in ascending order. The header
  // of a map has no mean.
  samples.Accumulate(2147483647, 1);
  samples.Accumulate(-7, 3);
  EXPECT_EQ(samples.TextHeader("sparse", 0x41),
            "Histogram: sparse recorded 4 samples (flags = 0x41)");
  // Labels are padded to the width of the largest value plus 2.
  EXPECT_EQ(samples.TextBody(), "-7          " + Bar(3) + " (3 = 75.0%)\n" +
                                    "2147483647  " + Bar(1) + " (1 = 25.0%)\n");

  SampleMap wide(1);
  wide.Accumulate(5, 144);
  wide.Accumulate(-1000, 1);
  // A label longer than the width + 1 is not padded.
  EXPECT_EQ(wide.TextBody(), "-1000" + Bar(1) + " (1 = 0.7%)\n" +
                                 "5  " + Bar(72) + " (144 = 99.3%)\n");
}

TEST(HistogramTextTest, WriteTextAndGraphDict) {
  // A temporary registry keeps the exact totals below independent of other tests, which use the
  // name "x" as well.
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  BaseHistogram* histogram = Histogram::GetOrCreate("x", 1, 100, 10, BaseHistogram::kCallerFlag);
  for (int32_t value : {1, 1, 11}) histogram->Add(value);
  // Logged samples count too.
  histogram->MarkLogged(*histogram->SnapshotUnlogged());
  // Three samples are now logged and this one is not; the text has to join both sets to reach 4
  // samples and a sum of 14.
  histogram->Add(1);

  const std::string header = "Histogram: x recorded 4 samples, mean = 3.5 (flags = 0x1)";
  const std::string body = "0  " + Bar(0) + " (0 = 0.0%)\n" +
                           "1  " + Bar(3) + " (3 = 75.0%) {0.0%}\n" +
                           "2  ... \n" +
                           "9  " + Bar(1) + " (1 = 25.0%) {75.0%}\n" +
                           "16 ... \n";
  std::string text = "before|";
  histogram->WriteText(&text);
  EXPECT_EQ(text, "before|" + header + "\n" + body);

  const ValueDict dict = histogram->GraphDict();
  ASSERT_EQ(dict.size(), 3u);
  ASSERT_NE(dict.LookupString("name"), nullptr);
  EXPECT_EQ(*dict.LookupString("name"), "x");
  EXPECT_EQ(*dict.LookupString("header"), header);
  EXPECT_EQ(*dict.LookupString("body"), body);

  BaseHistogram* sparse = SparseHistogram::GetOrCreate("s", 0);
  sparse->Add(-7);
  sparse->Add(2147483647);
  std::string sparse_text;
  sparse->WriteText(&sparse_text);
  EXPECT_EQ(sparse_text, "Histogram: s recorded 2 samples\n-7          " + Bar(1) +
                             " (1 = 50.0%)\n2147483647  " + Bar(1) + " (1 = 50.0%)\n");

  std::string dummy_text;
  // The dummy adds not even a header line.
  DummyHistogram::Instance()->WriteText(&dummy_text);
  EXPECT_EQ(dummy_text, "");
}

}  // namespace
}  // namespace base
