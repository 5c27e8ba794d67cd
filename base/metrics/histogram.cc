/*
 * Counts integer samples into the buckets of a shared boundary table. The static creators check
 * the arguments, fall back to the dummy histogram when these are refused, and otherwise leave the
 * rest to a builder. Each histogram holds two sample sets with the same id and table: new samples
 * enter the unlogged one, and MarkLogged or TakeDelta shifts them to the logged one, so a full
 * snapshot adds up both. The linear, boolean and custom kinds reuse this and change the kind, the
 * labels or the serialized form.
 */
#include "base/metrics/histogram.h"

#include <algorithm>

#include "base/check.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_builder.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/payload_buffer.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

// Entry 0 is the lower edge of the underflow bucket, so the declared minimum is entry 1: {0, 1, 5,
// 2147483647} gives 1, and DeclaredMax gives 5. With fewer than 3 entries there is no inner
// boundary, hence -1.
int32_t DeclaredMin(const BucketRangeTable& table) {
  return table.size() >= 3 ? table.range(1) : -1;
}

int32_t DeclaredMax(const BucketRangeTable& table) {
  return table.size() >= 3 ? table.range(table.size() - 2) : -1;
}

// The clamp must come before the narrowing cast: 30 days are 2592000000 ms, which becomes
// 2147483647 instead of a negative number.
int32_t SaturatedMilliseconds(TimeSpan span) {
  return static_cast<int32_t>(std::clamp<int64_t>(span.InMilliseconds(), INT32_MIN, INT32_MAX));
}

BaseHistogram* BuildExponential(std::string_view name, int32_t min, int32_t max,
                                size_t bucket_count, int32_t flags) {
  // Validation gets the addresses, so the builder below sees any value it adjusted.
  if (!ValidateHistogramArguments(name, &min, &max, &bucket_count)) {
    return DummyHistogram::Instance();
  }
  ExponentialHistogramBuilder builder(name, min, max, bucket_count, flags);
  return builder.Build();
}

}  // namespace

// Histogram ------------------------------------------------------------------

BaseHistogram* Histogram::GetOrCreate(const char* name, int32_t min, int32_t max,
                                      size_t bucket_count, int32_t flags) {
  // Must precede the call, because building a string_view from a null pointer is undefined.
  CHECK(name != nullptr);
  return BuildExponential(name, min, max, bucket_count, flags);
}

BaseHistogram* Histogram::GetOrCreateTimes(std::string_view name, TimeSpan min, TimeSpan max,
                                           size_t bucket_count, int32_t flags) {
  // Spans beyond the int32 range of milliseconds saturate rather than wrap
  // into unrelated (even negative) bounds.
  return BuildExponential(name, SaturatedMilliseconds(min), SaturatedMilliseconds(max),
                          bucket_count, flags);
}

BaseHistogram* Histogram::GetOrCreateMicroseconds(std::string_view name, int32_t min_us,
                                                  int32_t max_us, size_t bucket_count,
                                                  int32_t flags) {
  return BuildExponential(name, min_us, max_us, bucket_count, flags);
}

// The name is hashed once, for the unlogged set, and the logged set takes over that id. This
// relies on unlogged_samples_ being declared before logged_samples_, since members are initialised
// in declaration order. The table is dereferenced here, so it must not be null, and it must
// outlive the histogram.
Histogram::Histogram(const char* name, const BucketRangeTable* table)
    : BaseHistogram(name),
      bucket_ranges_(table),
      declared_min_(DeclaredMin(*table)),
      declared_max_(DeclaredMax(*table)),
      unlogged_samples_(std::make_unique<SampleVector>(HashHistogramName(name), table)),
      logged_samples_(std::make_unique<SampleVector>(unlogged_samples_->id(), table)) {}

Histogram::Histogram(const char* name, const BucketRangeTable* table,
                     const LazyPersistentAllocation& counts,
                     const LazyPersistentAllocation& logged_counts,
                     HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata)
    : BaseHistogram(name),
      bucket_ranges_(table),
      declared_min_(DeclaredMin(*table)),
      declared_max_(DeclaredMax(*table)),
      unlogged_samples_(std::make_unique<PersistentSampleVector>(HashHistogramName(name), table,
                                                                 metadata, counts)),
      logged_samples_(std::make_unique<PersistentSampleVector>(
          unlogged_samples_->id(), table, logged_metadata, logged_counts)) {}

Histogram::~Histogram() = default;

uint64_t Histogram::NameHash() const { return unlogged_samples_->id(); }

HistogramKind Histogram::Kind() const { return kKind; }

// Compares the count and the two declared bounds; the boundaries between them are not looked at.
bool Histogram::MatchesArguments(int32_t min, int32_t max, size_t bucket_count) const {
  return bucket_count == BucketCount() && min == declared_min_ && max == declared_max_;
}

void Histogram::Add(int32_t value) { AddCount(value, 1); }

void Histogram::AddCount(int32_t value, int32_t count) {
  // Buckets exclude their upper edge and the last edge is 2147483647, so that value would fit no
  // bucket; it is counted as 2147483646.
  if (value == INT32_MAX) value = INT32_MAX - 1;
  if (value < 0) value = 0;
  if (count <= 0) {
    NOTREACHED();
    return;
  }
  unlogged_samples_->Accumulate(value, count);
  // Callbacks run after the sample is counted, once per call whatever the count, and get the
  // clamped value: Add(-3) reports 0.
  RunSampleCallbacks(value);
}

// Merged samples join the unlogged set, and so the next delta, but skip the clamping and the
// callbacks of AddCount.
void Histogram::AddSamples(const HistogramSampleSet& samples) { unlogged_samples_->Add(samples); }

bool Histogram::AddSamplesFromPayload(PayloadReader* reader) {
  return unlogged_samples_->AddFromPayload(reader);
}

uint32_t Histogram::FindCorruption(const HistogramSampleSet& samples) const {
  uint32_t problems = 0;
  const BucketRangeTable& table = *bucket_ranges_;
  if (!table.HasValidChecksum()) problems |= kChecksumMismatch;
  // Starting below 0 lets a first entry of 0 pass; a repeated boundary counts as an error just as
  // a falling one does.
  int64_t previous = -1;
  for (size_t i = 0; i < BucketCount(); ++i) {
    if (table.range(i) <= previous) problems |= kBoundaryOrderError;
    previous = table.range(i);
  }
  // Widened before subtracting so the difference cannot overflow. A redundant count of 110 against
  // a bucket total of 104 gives 6 and sets kCountTooHigh; gaps of up to 5 either way are
  // tolerated.
  const int64_t delta = static_cast<int64_t>(samples.redundant_count()) - samples.TotalCount();
  if (delta > 5) problems |= kCountTooHigh;
  if (delta < -5) problems |= kCountTooLow;
  return problems;
}

// A plain SampleVector even for a persistent histogram, with the live sets' id and table so that
// the bucket layouts agree.
std::unique_ptr<SampleVector> Histogram::NewSnapshot() const {
  return std::make_unique<SampleVector>(unlogged_samples_->id(), bucket_ranges());
}

std::unique_ptr<HistogramSampleSet> Histogram::SnapshotAll() const {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSampleSet> Histogram::SnapshotUnlogged() const {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

// Pairs with SnapshotUnlogged. Only the given samples move: if 3 were in the snapshot and 2 more
// arrived since, those 2 stay unlogged. Passing the same snapshot twice would subtract it twice.
void Histogram::MarkLogged(const HistogramSampleSet& samples) {
  unlogged_samples_->Subtract(samples);
  logged_samples_->Add(samples);
}

std::unique_ptr<HistogramSampleSet> Histogram::TakeDelta() {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Extract(*unlogged_samples_);
  // Credits what the caller receives, so a sample recorded after the extraction waits for the next
  // delta.
  logged_samples_->Add(*snapshot);
  return snapshot;
}

// Moves nothing to the logged set, so a second call returns the same samples again.
std::unique_ptr<HistogramSampleSet> Histogram::TakeFinalDelta() const {
  return SnapshotUnlogged();
}

ValueDict Histogram::GraphDict() const { return SnapshotAll()->GraphDict(name(), flags()); }

// The order of the writes is the format. CustomHistogram appends to it, so a field added here
// would shift its boundaries.
void Histogram::SerializeInfo(PayloadBuffer* buffer) const {
  buffer->WriteString(name());
  buffer->WriteInt(flags());
  buffer->WriteInt(declared_min_);
  buffer->WriteInt(declared_max_);
  buffer->WriteInt(static_cast<int32_t>(BucketCount()));
  buffer->WriteUInt32(bucket_ranges_->checksum());
}

ValueDict Histogram::Parameters() const {
  ValueDict parameters;
  parameters.SetString("type", HistogramKindName(Kind()));
  parameters.SetInt("min", declared_min_);
  parameters.SetInt("max", declared_max_);
  parameters.SetInt("bucket_count", static_cast<int32_t>(BucketCount()));
  return parameters;
}

int32_t Histogram::Boundary(size_t index) const { return bucket_ranges_->range(index); }

size_t Histogram::BucketCount() const { return bucket_ranges_->bucket_count(); }

std::string Histogram::BucketLabel(size_t index) const { return IntToString(Boundary(index)); }

// LinearHistogram ------------------------------------------------------------

BaseHistogram* LinearHistogram::GetOrCreate(const char* name, int32_t min, int32_t max,
                                            size_t bucket_count, int32_t flags) {
  CHECK(name != nullptr);
  return GetOrCreateWithDescriptions(name, min, max, bucket_count, flags, nullptr);
}

BaseHistogram* LinearHistogram::GetOrCreate(const std::string& name, int32_t min, int32_t max,
                                            size_t bucket_count, int32_t flags) {
  return GetOrCreateWithDescriptions(name, min, max, bucket_count, flags, nullptr);
}

BaseHistogram* LinearHistogram::GetOrCreateWithDescriptions(
    std::string_view name, int32_t min, int32_t max, size_t bucket_count, int32_t flags,
    const DescriptionPair* descriptions) {
  // A two-valued linear histogram gets the layout of the boolean one.
  if (max == 1 && bucket_count == 2) {
    // Done before validation, so the builder gets the widened form: the three buckets take 0, 1
    // and everything from 2 up.
    max = 2;
    bucket_count = 3;
  }
  if (!ValidateHistogramArguments(name, &min, &max, &bucket_count)) {
    return DummyHistogram::Instance();
  }
  LinearHistogramBuilder builder(name, min, max, bucket_count, flags, descriptions);
  return builder.Build();
}

LinearHistogram::LinearHistogram(const char* name, const BucketRangeTable* table)
    : Histogram(name, table) {}

LinearHistogram::LinearHistogram(const char* name, const BucketRangeTable* table,
                                 const LazyPersistentAllocation& counts,
                                 const LazyPersistentAllocation& logged_counts,
                                 HistogramSampleMetadata* metadata,
                                 HistogramSampleMetadata* logged_metadata)
    : Histogram(name, table, counts, logged_counts, metadata, logged_metadata) {}

LinearHistogram::~LinearHistogram() = default;

HistogramKind LinearHistogram::Kind() const { return kKind; }

std::string LinearHistogram::BucketLabel(size_t index) const {
  // Descriptions are keyed by boundary value, not by index: with entries {0, 1, 5, 2147483647},
  // index 2 looks up 5.
  const auto it = descriptions_.find(Boundary(index));
  if (it != descriptions_.end()) return it->second;
  return Histogram::BucketLabel(index);
}

void LinearHistogram::SetDescription(int32_t sample, std::string_view description) {
  descriptions_[sample] = std::string(description);
}

// BooleanHistogram -----------------------------------------------------------

BooleanHistogram::BooleanHistogram(const char* name, const BucketRangeTable* table,
                                   const LazyPersistentAllocation& counts,
                                   const LazyPersistentAllocation& logged_counts,
                                   HistogramSampleMetadata* metadata,
                                   HistogramSampleMetadata* logged_metadata)
    : LinearHistogram(name, table, counts, logged_counts, metadata, logged_metadata) {}

BooleanHistogram::~BooleanHistogram() = default;

HistogramKind BooleanHistogram::Kind() const { return kKind; }

// CustomHistogram ------------------------------------------------------------

CustomHistogram::CustomHistogram(const char* name, const BucketRangeTable* table,
                                 const LazyPersistentAllocation& counts,
                                 const LazyPersistentAllocation& logged_counts,
                                 HistogramSampleMetadata* metadata,
                                 HistogramSampleMetadata* logged_metadata)
    : Histogram(name, table, counts, logged_counts, metadata, logged_metadata) {}

CustomHistogram::~CustomHistogram() = default;

HistogramKind CustomHistogram::Kind() const { return kKind; }

void CustomHistogram::SerializeInfo(PayloadBuffer* buffer) const {
  Histogram::SerializeInfo(buffer);
  // The first and last entries are fixed, so just the inner ones are written: {0, 10, 20,
  // 2147483647} has 3 buckets and writes 10 and 20.
  for (size_t i = 1; i < BucketCount(); ++i) buffer->WriteInt(Boundary(i));
}

}  // namespace base
