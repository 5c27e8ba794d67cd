/*
 * Turns a name, bounds and a bucket count into a registered histogram. Arguments should pass
 * ValidateHistogramArguments first, because the boundary functions take the logarithm of min or
 * divide by bucket_count - 2 unchecked. HistogramBuilder::Build runs the shared sequence and calls
 * the subclass for its steps in a fixed order: BuildRanges, then CreateOnHeap if no store supplied
 * the histogram, then Fill, then registration.
 */
#include "base/metrics/histogram_builder.h"

#include <cmath>

#include "base/check.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

constexpr size_t kMaxBucketCount = 1002;
constexpr size_t kTooManyBucketsFallback = 102;

// The sample under which the creation reports file a name.
int32_t NameReportSample(std::string_view name) {
  // Keeps the low half of the 64-bit hash, whose bits may read as a negative sample. For "abc"
  // that is 0x3CD24FB0, not the 0x90015098 that HashHistogramName32 returns.
  return static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name)));
}

}  // namespace

bool ValidateHistogramArguments(std::string_view name, int32_t* min, int32_t* max,
                                size_t* bucket_count) {
  bool ok = *min <= *max;
  if (!ok) std::swap(*min, *max);
  // A low minimum is raised without failing: 0..100 with 10 buckets becomes 1..100 and returns
  // true. If both bounds are below 1 they become equal, which the equal-bounds branch then
  // rejects.
  if (*min < 1) {
    *min = 1;
    if (*max < 1) *max = 1;
  }
  if (*max >= INT32_MAX) *max = INT32_MAX - 1;
  if (*bucket_count > kMaxBucketCount) {
    RecordSparseHistogram("Histogram.TooManyBuckets.1000", NameReportSample(name));
    // An exempt name is recorded too, but it keeps its count and is still held to the width limit
    // below.
    if (!name.starts_with("Fyrel.UseCounter")) {
      *bucket_count = kTooManyBucketsFallback;
      ok = false;
    }
  }
  if (*max == *min) {
    *max = *min + 1;
    ok = false;
  }
  // One bucket per value plus underflow and overflow: 1..10 has the values 1 to 9, so at most 11
  // buckets can have distinct boundaries.
  const int64_t widest = static_cast<int64_t>(*max) - *min + 2;
  if (*bucket_count < 3) {
    *bucket_count = 3;
    ok = false;
  } else if (static_cast<int64_t>(*bucket_count) > widest) {
    *bucket_count = static_cast<size_t>(widest);
    ok = false;
  }
  if (!ok) {
    RecordSparseHistogram("Histogram.BadConstructionArguments", NameReportSample(name));
    return false;
  }
  return true;
}

void ComputeExponentialBoundaries(int32_t min, int32_t max, BucketRangeTable* table) {
  const size_t bucket_count = table->bucket_count();
  const double log_max = std::log(static_cast<double>(max));
  table->set_range(1, min);
  int32_t current = min;
  for (size_t i = 2; i < bucket_count; ++i) {
    // Each step spreads the remaining logarithmic distance over the remaining buckets, so earlier
    // rounding is absorbed and the last step lands on max. With 1, 64 and 8 buckets, indexes 1 to
    // 7 get 1, 2, 4, 8, 16, 32, 64.
    const double log_current = std::log(static_cast<double>(current));
    const double log_next =
        log_current + (log_max - log_current) / static_cast<double>(bucket_count - i);
    const int32_t next = static_cast<int32_t>(std::round(std::exp(log_next)));
    // Small values can round back to the current one; stepping by one keeps the boundaries
    // strictly increasing. From 1 to 100 with 50 buckets the first step computes about 1.1 and
    // takes 2.
    current = next > current ? next : current + 1;
    table->set_range(i, current);
  }
  table->set_range(bucket_count, INT32_MAX);
  table->UpdateChecksum();
}

void ComputeLinearBoundaries(int32_t min, int32_t max, BucketRangeTable* table) {
  const size_t bucket_count = table->bucket_count();
  for (size_t i = 1; i < bucket_count; ++i) {
    // The weighted average gives min at index 1 and max at index bucket_count - 1. With 1, 10 and
    // 4 buckets, index 2 computes 5.5, which the added half turns into 6.
    const double value = (static_cast<double>(bucket_count - 1 - i) * min +
                          static_cast<double>(i - 1) * max) /
                         static_cast<double>(bucket_count - 2);
    table->set_range(i, static_cast<int32_t>(value + 0.5));
  }
  table->set_range(0, 0);
  table->set_range(bucket_count, INT32_MAX);
  table->UpdateChecksum();
}

// HistogramBuilder -----------------------------------------------------------

HistogramBuilder::HistogramBuilder(std::string_view name, HistogramKind kind, int32_t min,
                                   int32_t max, size_t bucket_count, int32_t flags)
    : name_(name),
      kind_(kind),
      min_(min),
      max_(max),
      bucket_count_(bucket_count),
      flags_(flags) {}

HistogramBuilder::~HistogramBuilder() = default;

void HistogramBuilder::Fill(BaseHistogram* /*histogram*/) {}

BaseHistogram* HistogramBuilder::Build() {
  BaseHistogram* histogram = StatisticsRecorder::FindHistogram(name_);
  if (histogram == nullptr) {
    if (!StatisticsRecorder::ShouldRecord(HashHistogramName32(name_))) {
      return DummyHistogram::Instance();
    }
    const BucketRangeTable* table = StatisticsRecorder::RegisterRanges(BuildRanges());

    PersistentHistogramStore* const store = PersistentHistogramStore::Current();
    std::unique_ptr<BaseHistogram> made;
    uint32_t record_reference = 0;
    if (store != nullptr) {
      made = store->AllocateHistogram(kind_, name_, min_, max_, table, flags_,
                                      &record_reference);
    }
    // Kept for the comparison after made has been moved away. Register may return an earlier
    // histogram and delete this one, so the pointer must not be dereferenced.
    const BaseHistogram* const from_store = made.get();
    if (made == nullptr) {
      flags_ &= ~BaseHistogram::kPersistentFlag;
      made = CreateOnHeap(table);
      made->SetFlags(flags_);
    }
    // Other threads can find the histogram once it is registered, so it is finished first.
    Fill(made.get());
    histogram = StatisticsRecorder::Register(std::move(made));
    if (record_reference != 0) {
      store->FinalizeHistogram(record_reference, histogram == from_store);
    }
  }

  // A found histogram may come from a request with another kind or other arguments, so it is
  // compared before being returned.
  if (histogram->Kind() == kind_ && histogram->MatchesArguments(min_, max_, bucket_count_)) {
    return histogram;
  }
  RecordSparseHistogram("Histogram.MismatchedConstructionArguments", NameReportSample(name_));
  return DummyHistogram::Instance();
}

// Exponential ----------------------------------------------------------------

ExponentialHistogramBuilder::ExponentialHistogramBuilder(std::string_view name, int32_t min,
                                                         int32_t max, size_t bucket_count,
                                                         int32_t flags)
    : HistogramBuilder(name, HistogramKind::kHistogram, min, max, bucket_count, flags) {}

ExponentialHistogramBuilder::~ExponentialHistogramBuilder() = default;

std::unique_ptr<BucketRangeTable> ExponentialHistogramBuilder::BuildRanges() {
  auto table = std::make_unique<BucketRangeTable>(bucket_count() + 1);
  ComputeExponentialBoundaries(min(), max(), table.get());
  return table;
}

std::unique_ptr<BaseHistogram> ExponentialHistogramBuilder::CreateOnHeap(
    const BucketRangeTable* table) {
  return std::make_unique<Histogram>(InternHistogramName(name()), table);
}

// Linear ---------------------------------------------------------------------

LinearHistogramBuilder::LinearHistogramBuilder(
    std::string_view name, int32_t min, int32_t max, size_t bucket_count, int32_t flags,
    const LinearHistogram::DescriptionPair* descriptions)
    : HistogramBuilder(name, HistogramKind::kLinearHistogram, min, max, bucket_count, flags),
      descriptions_(descriptions) {}

LinearHistogramBuilder::~LinearHistogramBuilder() = default;

std::unique_ptr<BucketRangeTable> LinearHistogramBuilder::BuildRanges() {
  auto table = std::make_unique<BucketRangeTable>(bucket_count() + 1);
  ComputeLinearBoundaries(min(), max(), table.get());
  return table;
}

std::unique_ptr<BaseHistogram> LinearHistogramBuilder::CreateOnHeap(
    const BucketRangeTable* table) {
  return std::make_unique<LinearHistogram>(InternHistogramName(name()), table);
}

void LinearHistogramBuilder::Fill(BaseHistogram* histogram) {
  if (histogram == DummyHistogram::Instance() || descriptions_ == nullptr) return;
  // A store may hand back any kind; only linear ones carry descriptions.
  const HistogramKind kind = histogram->Kind();
  if (kind != HistogramKind::kLinearHistogram && kind != HistogramKind::kBooleanHistogram) {
    return;
  }
  auto* linear = static_cast<LinearHistogram*>(histogram);
  // The table ends at the first entry with a null description; that entry's sample is ignored.
  for (const LinearHistogram::DescriptionPair* entry = descriptions_;
       entry->description != nullptr; ++entry) {
    linear->SetDescription(entry->sample, entry->description);
  }
}

}  // namespace base
