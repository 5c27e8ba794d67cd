/*
 * Counts samples per bucket in two stages: one packed word holds the count of a single bucket, and
 * an array takes over once that no longer suffices. Accumulate and AddSubtract try the word first
 * and otherwise mount the array and drain the word into it; the readers look at the word and turn
 * to the array when it counts nothing. Subclasses supply the storage through CreateCounts and
 * MountExistingCounts. The array must be published before the word is drained, because the drained
 * count is added to it.
 */
#include "base/metrics/sample_vector.h"

#include <algorithm>
#include <atomic>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/strings/string_format.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Serializes the mounting of counts storage for every bucketed set of the
// process; recording never takes it.
constinit Lock g_mount_lock;

// atomic_ref is taken over a plain int32_t, so const is cast away, but the slot is only loaded.
// Relaxed order suffices for a lone counter; the counts pointer carries the ordering that makes
// the storage visible.
int32_t LoadCount(const int32_t* slot) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(slot)).load(std::memory_order_relaxed);
}

// Adds `amount` and returns the new count (wrapping).
int32_t AddToCount(int32_t* slot, int32_t amount) {
  // fetch_add returns the count from before the addition, so the new one is worked out again here.
  // The sum is done unsigned because signed overflow is undefined: INT32_MAX plus 1 becomes
  // INT32_MIN, as in the slot itself.
  const int32_t before =
      std::atomic_ref<int32_t>(*slot).fetch_add(amount, std::memory_order_relaxed);
  return static_cast<int32_t>(static_cast<uint32_t>(before) + static_cast<uint32_t>(amount));
}

// Reading and clearing are one step, so an addition from another thread is either part of the
// returned count or stays in the slot for later.
int32_t ExchangeCount(int32_t* slot) {
  return std::atomic_ref<int32_t>(*slot).exchange(0, std::memory_order_relaxed);
}

// Negates in unsigned arithmetic: 3 becomes -3, and INT32_MIN, which has no positive counterpart,
// maps to itself without undefined behaviour.
int32_t SignedAmount(int32_t count, HistogramSampleSet::Operator op) {
  if (op == HistogramSampleSet::ADD) return count;
  return static_cast<int32_t>(0u - static_cast<uint32_t>(count));
}

}  // namespace

// BucketedSampleSet ----------------------------------------------------------

BucketedSampleSet::BucketedSampleSet(uint64_t id, const BucketRangeTable* table)
    : HistogramSampleSet(id),
      bucket_ranges_(table),
      counts_size_(table->bucket_count()) {
  // One bucket needs a lower and an upper bound. BucketIndex relies on this too when it computes
  // entries - 2 without a sign.
  CHECK(table->size() >= 2);
}

BucketedSampleSet::BucketedSampleSet(uint64_t id, const BucketRangeTable* table,
                                     HistogramSampleMetadata* metadata)
    : HistogramSampleSet(id, metadata),
      bucket_ranges_(table),
      counts_size_(table->bucket_count()) {
  CHECK(table->size() >= 2);
}

BucketedSampleSet::~BucketedSampleSet() = default;

size_t BucketedSampleSet::BucketIndex(int32_t value) const {
  const BucketRangeTable& table = *bucket_ranges_;
  const size_t entries = table.size();
  CHECK(value >= table.range(0) && value < table.range(entries - 1));

  // A table that gives every integer from 1 to entries - 2 its own bucket.
  const int32_t last_inner = table.range(entries - 2);
  // With the table 0, 1, 2, 3, 10 there are 5 entries and entry 3 is 3, so the value is its own
  // index: 2 goes to bucket 2. The last bucket takes the rest, so 7 goes to bucket 3.
  if (last_inner == static_cast<int32_t>(entries - 2)) {
    if (value < 1) return 0;
    if (value > last_inner) return entries - 2;
    return static_cast<size_t>(value);
  }

  // Binary search that keeps range(under) <= value < range(over); the CHECK above establishes it
  // for the whole table. For 11 in 0, 1, 2, 3, 5, 9, 16, under moves from 0 to 3, 4 and 5, where
  // mid equals under and the search ends with bucket [9, 16).
  size_t under = 0;
  size_t over = entries - 1;
  size_t mid = 0;
  for (;;) {
    mid = under + (over - under) / 2;
    if (mid == under) break;
    if (table.range(mid) <= value) {
      under = mid;
    } else {
      over = mid;
    }
  }
  CHECK(table.range(mid + 1) > value);
  return mid;
}

// BucketIndex stops the process on a value outside the table, so the bounds are tested first.
// `*bucket` is left untouched when the answer is false.
bool BucketedSampleSet::FindBucket(int32_t min, size_t* bucket) const {
  const BucketRangeTable& table = *bucket_ranges_;
  if (min < table.range(0) || min >= table.range(table.size() - 1)) return false;
  *bucket = BucketIndex(min);
  return true;
}

void BucketedSampleSet::Accumulate(int32_t value, int32_t count) {
  // The lookup comes before any change, so a value outside the table stops the process with the
  // set still unaltered.
  const size_t bucket = BucketIndex(value);
  if (counts() == nullptr) {
    if (AccumulateSingleSample(value, count, bucket)) {
      // Another thread may have mounted counts meanwhile; whoever sees both
      // moves the single sample over.
      if (counts() != nullptr) MoveSingleSampleToCounts();
      return;
    }
    MountCountsStorageAndMoveSingleSample();
  }
  const int32_t new_count = AddToCount(&counts()[bucket], count);
  // One operand is widened before multiplying: 2000000000 counted 3 times gives 6000000000, too
  // much for an int32.
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
  // A bucket that was negative and is now within [0, count) had gone below
  // zero before this addition.
  if (count > 0 && ((new_count >= 0) != (new_count >= count))) {
    // Adding 5 to -3 gives 2, which is at least 0 but below 5, and is reported. 3 to 8 passes both
    // tests and -10 to -5 fails both, so neither is; a bucket that stays negative goes unreported
    // here.
    ReportNegativeSample(8, count);
  }
}

void BucketedSampleSet::MountCountsStorageAndMoveSingleSample() {
  if (counts() == nullptr) {
    AutoLock hold(g_mount_lock);
    // Tested again under the lock, since another thread may have mounted counts while this one
    // waited. A second CreateCounts would replace storage that others already add to.
    if (counts() == nullptr) {
      const std::span<int32_t> storage = CreateCounts();
      CHECK(storage.size() == counts_size_);
      // Published only after the storage is complete and zeroed; the release store pairs with the
      // acquire load in counts().
      set_counts(storage.data());
    }
  }
  // Runs outside the lock and also when another thread did the mounting, so that a sample still
  // held in the word reaches the array whoever comes first.
  MoveSingleSampleToCounts();
}

void BucketedSampleSet::MoveSingleSampleToCounts() {
  const uint32_t word = single_sample().ExtractAndDisable();
  const int32_t count = SingleSample::CountOf(word);
  const size_t bucket = SingleSample::BucketOf(word);
  // An empty word adds nothing, and a bucket number beyond the array is dropped rather than used
  // as an index.
  if (count != 0 && bucket < counts_size_) AddToCount(&counts()[bucket], count);
}

int32_t BucketedSampleSet::CountAtIndex(size_t index) const {
  const uint32_t word = single_sample().Load();
  // While the word counts something it stands for the whole set, so the other buckets answer 0
  // without a look at the array.
  if (SingleSample::CountOf(word) != 0) {
    return SingleSample::BucketOf(word) == index ? SingleSample::CountOf(word) : 0;
  }
  if (counts() == nullptr && !MountExistingCounts()) return 0;
  return LoadCount(&counts()[index]);
}

int32_t BucketedSampleSet::CountAtIndexForTesting(size_t index) const {
  const int32_t* stored = counts();
  return stored == nullptr ? 0 : LoadCount(&stored[index]);
}

int32_t BucketedSampleSet::GetCount(int32_t value) const {
  return CountAtIndex(BucketIndex(value));
}

int32_t BucketedSampleSet::TotalCount() const {
  const uint32_t word = single_sample().Load();
  if (SingleSample::CountOf(word) != 0) return SingleSample::CountOf(word);
  if (counts() == nullptr && !MountExistingCounts()) return 0;
  const int32_t* stored = counts();
  uint32_t total = 0;
  // Summed unsigned, so a total beyond the int32 range wraps instead of being undefined.
  for (size_t i = 0; i < counts_size_; ++i) total += static_cast<uint32_t>(LoadCount(&stored[i]));
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> BucketedSampleSet::Iterate() const {
  const uint32_t word = single_sample().Load();
  if (SingleSample::CountOf(word) != 0) {
    const size_t bucket = SingleSample::BucketOf(word);
    // The word can name a bucket the table does not have; the range() calls below would then read
    // past its end, so the set is shown as empty.
    if (bucket >= counts_size_) {
      return std::make_unique<SampleVectorIterator>(nullptr, 0, bucket_ranges());
    }
    return std::make_unique<SingleSampleIterator>(bucket_ranges_->range(bucket),
                                                  bucket_ranges_->range(bucket + 1),
                                                  SingleSample::CountOf(word), bucket);
  }
  if (counts() == nullptr && !MountExistingCounts()) {
    return std::make_unique<SampleVectorIterator>(nullptr, 0, bucket_ranges());
  }
  return std::make_unique<SampleVectorIterator>(counts(), counts_size_, bucket_ranges());
}

std::unique_ptr<SampleCountIterator> BucketedSampleSet::IterateExtracting() {
  // Takes the count out of the word at once, so the iterator returned for it carries the only
  // copy. Counts in the array are instead taken one by one as the iterator's Get is called.
  const uint32_t word = single_sample().Extract();
  if (SingleSample::CountOf(word) != 0) {
    const size_t bucket = SingleSample::BucketOf(word);
    if (bucket >= counts_size_) {
      return std::make_unique<ExtractingSampleVectorIterator>(nullptr, 0, bucket_ranges());
    }
    return std::make_unique<SingleSampleIterator>(bucket_ranges_->range(bucket),
                                                  bucket_ranges_->range(bucket + 1),
                                                  SingleSample::CountOf(word), bucket);
  }
  if (counts() == nullptr && !MountExistingCounts()) {
    return std::make_unique<ExtractingSampleVectorIterator>(nullptr, 0, bucket_ranges());
  }
  return std::make_unique<ExtractingSampleVectorIterator>(counts(), counts_size_,
                                                          bucket_ranges());
}

// Adds or subtracts the iterator's entries bucket by bucket; the sum and redundant count are not
// updated here. Entries applied before a refused one stay applied, so false does not mean that the
// set is unchanged.
bool BucketedSampleSet::AddSubtract(SampleCountIterator* iterator, Operator op) {
  if (iterator->Done()) return true;

  int32_t min = 0;
  int64_t max = 0;
  int32_t count = 0;
  iterator->Get(&min, &max, &count);
  size_t dest = 0;
  // Samples from outside (a payload) may name any value: refuse what lies
  // outside the table rather than stop in the bucket lookup.
  if (!FindBucket(min, &dest)) return false;
  // When the source knows its bucket indexes, later entries map by offset.
  size_t source_index = 0;
  size_t index_offset = 0;
  // The offset may wrap below zero, which unsigned arithmetic undoes: dest 3 for source index 5
  // gives -2, and source index 7 then maps to 5.
  if (iterator->GetBucketIndex(&source_index)) index_offset = dest - source_index;
  if (dest >= counts_size_) return false;
  // Moves on before the storage is chosen, because Done now tells whether the entry just read was
  // the only one. Its values are kept in min, max and count.
  iterator->Next();

  if (counts() == nullptr) {
    if (iterator->Done() && single_sample().Accumulate(dest, SignedAmount(count, op))) {
      if (counts() != nullptr) MoveSingleSampleToCounts();
      return true;
    }
    // Reached with more than one entry, or when the word refused the single one; from here on the
    // loop can rely on counts() being set.
    MountCountsStorageAndMoveSingleSample();
  }

  const BucketRangeTable& table = *bucket_ranges_;
  for (;;) {
    // Both bounds must match, not just the minimum: an entry [9, 16) does not belong in a bucket
    // [9, 20), as its samples may lie in a different part of it.
    if (min != table.range(dest) || max != table.range(dest + 1)) {
      SetCrashKeys({{CrashKeyId::kSampleVectorMin, IntToString(min)},
                    {CrashKeyId::kSampleVectorMax, Int64ToString(max)},
                    {CrashKeyId::kSampleVectorRangeMin, IntToString(table.range(dest))},
                    {CrashKeyId::kSampleVectorRangeMax, IntToString(table.range(dest + 1))}});
      NOTREACHED();
      return false;
    }
    AddToCount(&counts()[dest], SignedAmount(count, op));
    if (iterator->Done()) return true;

    iterator->Get(&min, &max, &count);
    if (iterator->GetBucketIndex(&source_index)) {
      dest = source_index + index_offset;
    } else if (!FindBucket(min, &dest)) {
      return false;
    }
    // An index derived by offset has not been through FindBucket, so it is held against the array
    // size before the loop uses it.
    if (dest >= counts_size_) return false;
    iterator->Next();
  }
}

// SampleVector ---------------------------------------------------------------

SampleVector::SampleVector(uint64_t id, const BucketRangeTable* table)
    : BucketedSampleSet(id, table) {}

SampleVector::~SampleVector() = default;

bool SampleVector::MountExistingCounts() const { return counts() != nullptr; }

// The published pointer refers to this vector's buffer, so the vector must not be resized or
// assigned again once the counts are mounted.
std::span<int32_t> SampleVector::CreateCounts() {
  local_counts_.assign(counts_size(), 0);
  return std::span<int32_t>(local_counts_);
}

// A disabled word means that samples have moved to the array, so the answer is then false even if
// the buckets have all returned to zero.
bool SampleVector::IsDefinitelyEmpty() const {
  return HistogramSampleSet::IsDefinitelyEmpty() && !single_sample().IsDisabled() &&
         SingleSample::CountOf(single_sample().Load()) == 0;
}

std::string SampleVector::TextHeader(std::string_view name, int32_t flags) const {
  const int32_t total = TotalCount();
  std::string header = "Histogram: ";
  header.append(name);
  header += " recorded ";
  header += IntToString(total);
  header += " samples";
  // Without samples there is no mean, and the division by zero is avoided. A sum of 20 over 3
  // samples prints as 6.7.
  if (total != 0) {
    const float mean = static_cast<float>(sum()) / static_cast<float>(total);
    AppendFormat(&header, ", mean = %.1f", static_cast<double>(mean));
  }
  if (flags != 0) AppendFormat(&header, " (flags = 0x%x)", static_cast<unsigned>(flags));
  return header;
}

std::string SampleVector::TextBody() const {
  constexpr int32_t kLineLength = 72;
  const size_t bucket_count = counts_size();
  const BucketRangeTable& table = *bucket_ranges();

  std::vector<int32_t> counts(bucket_count);
  // The bars, the folding and the peak work on this one copy, so they agree with each other while
  // other threads record. The total is read separately and may differ slightly.
  for (size_t i = 0; i < bucket_count; ++i) counts[i] = CountAtIndex(i);

  const int32_t total = TotalCount();
  int32_t peak = 0;
  size_t widest = 0;
  for (size_t i = 0; i < bucket_count; ++i) {
    peak = std::max(peak, counts[i]);
    // Only non-empty buckets set the label width; a longer label of an empty bucket is printed
    // without padding.
    if (counts[i] != 0) widest = std::max(widest, IntToString(table.range(i)).size());
  }
  // Bars shrink only when the tallest would not fit: a peak of 144 gives 0.5, so a count of 10 is
  // drawn 5 long.
  const double scale = peak > kLineLength ? 72.0 / peak : 1.0;
  const size_t width = 2 + widest;

  std::string body;
  int64_t remaining = total;
  int64_t past = 0;
  const size_t last = bucket_count - 1;
  for (size_t i = 0; i < bucket_count; ++i) {
    const int32_t count = counts[i];
    const std::string label = IntToString(table.range(i));
    body += label;
    if (label.size() < width) body.append(width - label.size(), ' ');
    // Folds two or more empty buckets in a row under the first one's label; a lone empty bucket
    // gets its normal line. The test for the last bucket comes first, so counts[i + 1] stays
    // inside the vector.
    if (count == 0 && i != last && counts[i + 1] == 0) {
      while (i != last && counts[i + 1] == 0) ++i;
      body += "... \n";
      continue;
    }
    // past and remaining always add up to the total, so this is one percent of it: with 200
    // samples it is 2, and a count of 50 shows as 25.0%.
    const double hundredth = static_cast<double>(past + remaining) / 100.0;
    AppendHistogramBar(count * scale, kLineLength, &body);
    AppendFormat(&body, " (%d = %3.1f%%)", count, count / hundredth);
    // The share of samples below this bucket; past takes in the bucket's own count only after the
    // line is written.
    if (i != 0) AppendFormat(&body, " {%3.1f%%}", past / hundredth);
    body += '\n';
    past += count;
    remaining -= count;
  }
  return body;
}

// PersistentSampleVector -----------------------------------------------------

PersistentSampleVector::PersistentSampleVector(uint64_t id, const BucketRangeTable* table,
                                               HistogramSampleMetadata* metadata,
                                               const LazyPersistentAllocation& counts)
    : BucketedSampleSet(id, table, metadata), persistent_counts_(counts) {
  // The result is not needed: while there are no counts, the readers call MountExistingCounts
  // again.
  if (single_sample().IsDisabled()) MountExistingCounts();
}

PersistentSampleVector::~PersistentSampleVector() = default;

bool PersistentSampleVector::IsDefinitelyEmpty() const {
  NOTREACHED();
  return false;
}

bool PersistentSampleVector::MountExistingCounts() const {
  if (counts() != nullptr) return true;
  // Reference 0 means that there are no counts to take over yet; the set then reads as empty
  // unless its single sample counts something.
  if (persistent_counts_.reference() == 0) return false;
  // The bytes are used as int32_t through atomic_ref, which needs them aligned.
  CHECK(persistent_counts_.offset() % sizeof(int32_t) == 0);
  const std::span<uint8_t> bytes = persistent_counts_.GetUntyped();
  if (bytes.size() < sizeof(int32_t)) return false;
  // Storage for fewer buckets than the table has would let later accesses run past its end: 12
  // buckets need at least 48 bytes.
  CHECK(bytes.size() / sizeof(int32_t) >= counts_size());
  set_counts(reinterpret_cast<int32_t*>(bytes.data()));
  return true;
}

std::span<int32_t> PersistentSampleVector::CreateCounts() {
  CHECK(persistent_counts_.offset() % sizeof(int32_t) == 0);
  const std::span<uint8_t> bytes = persistent_counts_.GetUntyped();
  if (bytes.size() >= sizeof(int32_t)) {
    CHECK(bytes.size() / sizeof(int32_t) >= counts_size());
    // The span is cut to counts_size() even if the allocation is larger, as the caller checks for
    // exactly that size.
    return std::span<int32_t>(reinterpret_cast<int32_t*>(bytes.data()), counts_size());
  }
  // The segment could not give the counts: keep them on the heap for the
  // rest of the process.
  int32_t* heap_counts = new int32_t[counts_size()]();
  return std::span<int32_t>(heap_counts, counts_size());
}

// Iterators ------------------------------------------------------------------

SampleVectorIterator::SampleVectorIterator(int32_t* counts, size_t counts_size,
                                           const BucketRangeTable* table)
    : counts_(counts), counts_size_(counts == nullptr ? 0 : counts_size), table_(table) {
  // Puts the iterator on its first non-zero bucket, so Done and Get can be used at once. With null
  // counts the size is 0 and nothing is dereferenced.
  SkipEmptyBuckets();
}

SampleVectorIterator::~SampleVectorIterator() = default;

bool SampleVectorIterator::Done() const { return index_ >= counts_size_; }

void SampleVectorIterator::Next() {
  ++index_;
  SkipEmptyBuckets();
}

void SampleVectorIterator::SkipEmptyBuckets() {
  while (index_ < counts_size_ && LoadCount(&counts_[index_]) == 0) ++index_;
}

// Must not be called once Done is true. The count is loaded anew, so it can differ from the one
// seen while skipping, and may even be 0.
void SampleVectorIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = table_->range(index_);
  *max = table_->range(index_ + 1);
  *count = LoadCount(&counts_[index_]);
}

// Knowing the index lets AddSubtract map later entries by offset instead of searching for each.
bool SampleVectorIterator::GetBucketIndex(size_t* index) const {
  *index = index_;
  return true;
}

ExtractingSampleVectorIterator::ExtractingSampleVectorIterator(int32_t* counts,
                                                               size_t counts_size,
                                                               const BucketRangeTable* table)
    : SampleVectorIterator(counts, counts_size, table) {}

ExtractingSampleVectorIterator::~ExtractingSampleVectorIterator() = default;

// Call it once per entry: a second call returns what was added since the first, usually 0. An
// entry passed over with Next alone keeps its count in the array.
void ExtractingSampleVectorIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = table_->range(index_);
  *max = table_->range(index_ + 1);
  *count = ExchangeCount(&counts_[index_]);
}

}  // namespace base
