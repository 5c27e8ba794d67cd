/*
 * Counts samples per distinct value in two sets, unlogged and logged, that share one lock. New
 * samples enter the unlogged set, MarkLogged and TakeDelta move them to the logged one, and a full
 * snapshot adds the two together. GetOrCreate finds the registered histogram or makes one,
 * preferring the current persistent store over the heap, and falls back to the dummy when the name
 * is not to be recorded or belongs to another kind.
 */
#include "base/metrics/sparse_histogram.h"

#include <utility>

#include "base/check.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"
#include "base/payload_buffer.h"

namespace base {

namespace {

constexpr char kMismatchReport[] = "Histogram.MismatchedConstructionArguments";

}  // namespace

BaseHistogram* SparseHistogram::GetOrCreate(std::string_view name, int32_t flags) {
  BaseHistogram* histogram = StatisticsRecorder::FindHistogram(name);
  if (histogram == nullptr) {
    // A refused name is not registered, so the next call for it arrives here and asks again.
    if (!StatisticsRecorder::ShouldRecord(HashHistogramName32(name))) {
      return DummyHistogram::Instance();
    }
    PersistentHistogramStore* const store = PersistentHistogramStore::Current();
    std::unique_ptr<BaseHistogram> made;
    uint32_t record_reference = 0;
    if (store != nullptr) {
      // A sparse histogram has no range and no buckets, hence the zeros and the null table.
      made = store->AllocateHistogram(kKind, name, 0, 0, nullptr, flags, &record_reference);
    }
    // Kept for the comparison after Register, when made has been moved from. It must not be
    // dereferenced there, since the object may be gone if another histogram was registered first.
    const BaseHistogram* const from_store = made.get();
    // Reached without a store, or when the store returned nothing. The samples then live on the
    // heap, so the persistent flag must not be set.
    if (made == nullptr) {
      made = std::make_unique<SparseHistogram>(InternHistogramName(name));
      made->SetFlags(flags & ~kPersistentFlag);
    }
    // Another thread may have registered the name since the lookup above. The histogram that
    // Register returns is the one to use, not the one made here.
    histogram = StatisticsRecorder::Register(std::move(made));
    // The reference can become non-zero only through the store call, so store is not null here.
    // The store is told whether its own histogram was the one registered.
    if (record_reference != 0) {
      store->FinalizeHistogram(record_reference, histogram == from_store);
    }
  }

  // This covers a histogram registered by another thread a moment ago as well as one found by the
  // lookup.
  if (histogram->Kind() == kKind) return histogram;
  // The report histogram is sparse itself; when its own name is taken by
  // another kind, reporting into it would only come back here.
  if (name != kMismatchReport) {
    // The sample is the low half of the 64-bit hash read as a signed number, so a low half of
    // 0xFFFFFFFF is recorded as -1.
    RecordSparseHistogram(kMismatchReport,
                          static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name))));
  }
  return DummyHistogram::Instance();
}

SparseHistogram::SparseHistogram(const char* name)
    : SparseHistogram(name, std::make_unique<SampleMap>(HashHistogramName(name)),
                      std::make_unique<SampleMap>(HashHistogramName(name))) {}

SparseHistogram::SparseHistogram(const char* name, PersistentHistogramStore* store,
                                 HistogramSampleMetadata* metadata,
                                 HistogramSampleMetadata* logged_metadata)
    : SparseHistogram(
          name, std::make_unique<PersistentSampleMap>(HashHistogramName(name), store, metadata),
          std::make_unique<PersistentSampleMap>(HashHistogramName(name) + 1, store,
                                                logged_metadata)) {}

// The id is read through the member because the parameter has been moved from by then. That works
// because unlogged_samples_ is declared before name_hash_ and is therefore initialized first.
SparseHistogram::SparseHistogram(const char* name, std::unique_ptr<HistogramSampleSet> unlogged,
                                 std::unique_ptr<HistogramSampleSet> logged)
    : BaseHistogram(name),
      unlogged_samples_(std::move(unlogged)),
      logged_samples_(std::move(logged)),
      name_hash_(unlogged_samples_->id()) {}

SparseHistogram::~SparseHistogram() = default;

uint64_t SparseHistogram::NameHash() const { return name_hash_; }

HistogramKind SparseHistogram::Kind() const { return kKind; }

// GetOrCreate compares only the kind, so there are no arguments that could match.
bool SparseHistogram::MatchesArguments(int32_t /*min*/, int32_t /*max*/,
                                       size_t /*bucket_count*/) const {
  return false;
}

void SparseHistogram::Add(int32_t value) { AddCount(value, 1); }

void SparseHistogram::AddCount(int32_t value, int32_t count) {
  // The return keeps a zero or negative count out of the set in builds where NOTREACHED does not
  // stop the program.
  if (count <= 0) {
    NOTREACHED();
    return;
  }
  {
    AutoLock hold(lock_);
    unlogged_samples_->Accumulate(value, count);
  }
  // Runs outside the lock scope: a callback that takes a snapshot of this histogram needs lock_
  // itself and could deadlock if it were still held.
  RunSampleCallbacks(value);
}

// Merged samples do not run the sample callbacks, unlike those that come through AddCount.
void SparseHistogram::AddSamples(const HistogramSampleSet& samples) {
  AutoLock hold(lock_);
  unlogged_samples_->Add(samples);
}

bool SparseHistogram::AddSamplesFromPayload(PayloadReader* reader) {
  AutoLock hold(lock_);
  return unlogged_samples_->AddFromPayload(reader);
}

std::unique_ptr<HistogramSampleSet> SparseHistogram::SnapshotAll() const {
  auto snapshot = std::make_unique<SampleMap>(name_hash_);
  // Both sets are copied under one hold of the lock. Otherwise a MarkLogged in between could move
  // samples that would then be counted twice or missed.
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSampleSet> SparseHistogram::SnapshotUnlogged() const {
  auto snapshot = std::make_unique<SampleMap>(name_hash_);
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

void SparseHistogram::MarkLogged(const HistogramSampleSet& samples) {
  AutoLock hold(lock_);
  // Subtracts just the given samples instead of clearing the set. If 2 samples were in the
  // snapshot and a third arrived later, the third stays unlogged for the next round.
  unlogged_samples_->Subtract(samples);
  logged_samples_->Add(samples);
}

std::unique_ptr<HistogramSampleSet> SparseHistogram::TakeDelta() {
  auto snapshot = std::make_unique<SampleMap>(name_hash_);
  AutoLock hold(lock_);
  // Taking the samples out and crediting them as logged happens in one hold of the lock, so no
  // other thread sees them missing from both sets.
  snapshot->Extract(*unlogged_samples_);
  logged_samples_->Add(*snapshot);
  return snapshot;
}

// Leaves both sets unchanged, so the samples returned here still count as unlogged afterwards.
std::unique_ptr<HistogramSampleSet> SparseHistogram::TakeFinalDelta() const {
  return SnapshotUnlogged();
}

ValueDict SparseHistogram::GraphDict() const {
  // The lock is held only while the snapshot is made; the dictionary is built from that private
  // copy.
  return SnapshotAll()->GraphDict(name(), flags());
}

void SparseHistogram::SerializeInfo(PayloadBuffer* buffer) const {
  buffer->WriteString(name());
  buffer->WriteInt(flags());
}

ValueDict SparseHistogram::Parameters() const {
  ValueDict parameters;
  parameters.SetString("type", HistogramKindName(kKind));
  return parameters;
}

}  // namespace base
