/*
 * Implements what the kinds of sample set share: combining, payload reading and writing, and text
 * output. The base class updates the sum and redundant count itself and hands the bucket entries,
 * as an iterator, to the subclass's AddSubtract. These are separate steps, so a set being recorded
 * into meanwhile can show totals that briefly disagree with its buckets. SingleSample packs a lone
 * bucket and its count into one atomic word, which is changed by compare-and-exchange until it is
 * disabled.
 */
#include "base/metrics/histogram_sample_set.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/metrics/base_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/payload_buffer.h"
#include "base/strings/string_format.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

// Two's-complement negation that never overflows (-INT32_MIN stays
// INT32_MIN).
int32_t WrappingNegate(int32_t value) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

}  // namespace

// SingleSample ---------------------------------------------------------------

uint32_t SingleSample::Load() const {
  const uint32_t word = word_.load(std::memory_order_acquire);
  // Disabled and empty both read as 0 here; IsDisabled tells them apart.
  return word == kDisabled ? 0 : word;
}

uint32_t SingleSample::Extract() {
  uint32_t word = word_.load(std::memory_order_acquire);
  while (word != kDisabled) {
    // A plain exchange with 0 could bring a disabled word back into use. A failed attempt reloads
    // word, so the loop tests for disabled again.
    if (word_.compare_exchange_weak(word, 0, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return word;
    }
  }
  return 0;
}

uint32_t SingleSample::ExtractAndDisable() {
  // The exchange can be unconditional because the word ends up disabled either way. The caller
  // then holds the only copy of the old count, and of several racing callers just one receives it.
  const uint32_t word = word_.exchange(kDisabled, std::memory_order_acq_rel);
  return word == kDisabled ? 0 : word;
}

bool SingleSample::Accumulate(size_t bucket, int32_t count) {
  if (count == 0) return true;
  // These limits match the two 16-bit halves and also keep -count and held + count below from
  // overflowing.
  if (bucket > 0xFFFFu || count < -0xFFFF || count > 0xFFFF) return false;
  uint32_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (word == kDisabled) return false;
    // A word of 0 takes any bucket. After 3 - 3 in bucket 5 the word is 0x00000005, so other
    // buckets are still refused.
    if (word != 0 && BucketOf(word) != bucket) return false;
    const int32_t held = CountOf(word);
    if (count < 0 && held < -count) return false;
    if (count > 0 && held + count > 0xFFFF) return false;
    // The count is added in the high half: bucket 5 holding 2 is 0x00020005, and adding 3 gives
    // 0x00050005. A negative count works through unsigned wraparound.
    const uint32_t new_word = static_cast<uint32_t>(bucket) |
                              ((word & 0xFFFF0000u) + (static_cast<uint32_t>(count) << 16));
    if (new_word == kDisabled) return false;
    // On failure word holds the current value, so every check above runs again before the next
    // attempt.
    if (word_.compare_exchange_weak(word, new_word, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return true;
    }
  }
}

bool SingleSample::IsDisabled() const {
  return word_.load(std::memory_order_acquire) == kDisabled;
}

// Iterators ------------------------------------------------------------------

SampleCountIterator::~SampleCountIterator() = default;

bool SampleCountIterator::GetBucketIndex(size_t* /*index*/) const { return false; }

SingleSampleIterator::SingleSampleIterator(int32_t min, int64_t max, int32_t count,
                                           size_t bucket_index)
    : min_(min), max_(max), count_(count), bucket_index_(bucket_index) {}

SingleSampleIterator::~SingleSampleIterator() = default;

bool SingleSampleIterator::Done() const { return count_ == 0; }

// A zero count doubles as the end mark, so an iterator built with count 0 is done from the start.
void SingleSampleIterator::Next() { count_ = 0; }

void SingleSampleIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = min_;
  *max = max_;
  *count = count_;
}

bool SingleSampleIterator::GetBucketIndex(size_t* index) const {
  if (bucket_index_ == kNoBucketIndex) return false;
  *index = bucket_index_;
  return true;
}

PayloadSampleIterator::PayloadSampleIterator(PayloadReader* reader) : reader_(reader) {
  Next();
}

PayloadSampleIterator::~PayloadSampleIterator() = default;

bool PayloadSampleIterator::Done() const { return done_; }

void PayloadSampleIterator::Next() {
  if (done_) return;
  // A failed read may already have replaced min_ or max_ while count_ is old, so Get is meaningful
  // only while Done is false.
  if (!reader_->ReadInt(&min_) || !reader_->ReadInt64(&max_) || !reader_->ReadInt(&count_)) {
    done_ = true;
  }
}

void PayloadSampleIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = min_;
  *max = max_;
  *count = count_;
}

// HistogramSampleSet ---------------------------------------------------------

HistogramSampleSet::HistogramSampleSet(uint64_t id)
    : local_metadata_(std::make_unique<HistogramSampleMetadata>()),
      metadata_(local_metadata_.get()) {
  // metadata_ points at the record local_metadata_ owns, which works because local_metadata_ is
  // declared, and so initialized, first.
  metadata_->id = id;
}

HistogramSampleSet::HistogramSampleSet(uint64_t id, HistogramSampleMetadata* metadata)
    : metadata_(metadata) {
  CHECK(metadata_ != nullptr);
  if (metadata_->id == 0) metadata_->id = id;
}

HistogramSampleSet::~HistogramSampleSet() = default;

bool HistogramSampleSet::IsDefinitelyEmpty() const {
  // The sum alone is not enough: samples 5 and -5 give a sum of 0 with a count of 2.
  return sum() == 0 && redundant_count() == 0;
}

void HistogramSampleSet::Add(const HistogramSampleSet& other) {
  IncreaseSumAndCount(other.sum(), other.redundant_count());
  std::unique_ptr<SampleCountIterator> iterator = other.Iterate();
  AddSubtract(iterator.get(), ADD);
}

void HistogramSampleSet::Subtract(const HistogramSampleSet& other) {
  // Negating as unsigned avoids signed overflow for the smallest int64 sum.
  IncreaseSumAndCount(static_cast<int64_t>(0ull - static_cast<uint64_t>(other.sum())),
                      WrappingNegate(other.redundant_count()));
  std::unique_ptr<SampleCountIterator> iterator = other.Iterate();
  AddSubtract(iterator.get(), SUBTRACT);
}

void HistogramSampleSet::Extract(HistogramSampleSet& other) {
  // Exchanging reads and clears in one step; with a separate load and store, a sample recorded
  // between them would be lost.
  const int64_t sum = other.metadata_->sum.exchange(0, std::memory_order_acq_rel);
  const int32_t count = other.metadata_->redundant_count.exchange(0, std::memory_order_acq_rel);
  IncreaseSumAndCount(sum, count);
  std::unique_ptr<SampleCountIterator> iterator = other.IterateExtracting();
  AddSubtract(iterator.get(), ADD);
}

bool HistogramSampleSet::AddFromPayload(PayloadReader* reader) {
  int64_t sum = 0;
  int32_t count = 0;
  if (!reader->ReadInt64(&sum) || !reader->ReadInt(&count)) return false;
  IncreaseSumAndCount(sum, count);
  PayloadSampleIterator iterator(reader);
  return AddSubtract(&iterator, ADD);
}

void HistogramSampleSet::WriteToPayload(PayloadBuffer* buffer) const {
  buffer->WriteInt64(sum());
  buffer->WriteInt(redundant_count());
  // No entry count or end mark is written. The reader takes entries until a read fails, so nothing
  // may follow them in the same payload.
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    buffer->WriteInt(min);
    buffer->WriteInt64(max);
    buffer->WriteInt(count);
  }
}

ValueDict HistogramSampleSet::GraphDict(std::string_view name, int32_t flags) const {
  ValueDict dict;
  dict.SetString("name", name);
  dict.SetString("header", TextHeader(name, flags));
  dict.SetString("body", TextBody());
  return dict;
}

void HistogramSampleSet::IncreaseSumAndCount(int64_t sum, int32_t count) {
  metadata_->sum.fetch_add(sum, std::memory_order_relaxed);
  metadata_->redundant_count.fetch_add(count, std::memory_order_relaxed);
}

bool HistogramSampleSet::AccumulateSingleSample(int32_t value, int32_t count, size_t bucket) {
  // The totals grow only after the bucket has accepted the count, so after false the caller can
  // store the sample elsewhere without counting it twice.
  if (count != 0 && !single_sample().Accumulate(bucket, count)) return false;
  // Widened first because 100000 x 30000 already exceeds int32.
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
  return true;
}

void HistogramSampleSet::ReportNegativeSample(int32_t reason, int32_t increment) {
  // The static pointers are looked up once, on the first report, and reused afterwards.
  static BaseHistogram* const reason_histogram = LinearHistogram::GetOrCreate(
      "Yarbo.NegativeSamples.Reason", 1, 9, 10, BaseHistogram::kCallerFlag);
  static BaseHistogram* const increment_histogram = Histogram::GetOrCreate(
      "Yarbo.NegativeSamples.Increment", 1, 1073741824, 100, BaseHistogram::kCallerFlag);
  reason_histogram->Add(reason);
  increment_histogram->Add(increment);
  RecordSparseHistogram("Yarbo.NegativeSamples.Histogram", static_cast<int32_t>(id()));
}

// Text -----------------------------------------------------------------------

void AppendHistogramBar(double dash_count, int32_t line_length, std::string* out) {
  const double rounded = std::round(dash_count);
  // Bars are at most a line long in practice; the cap only keeps a wild
  // count from asking for gigabytes of dashes.
  const int32_t dashes =
      rounded > 0 ? static_cast<int32_t>(std::min(rounded, 1e6)) : 0;
  // With 2.6 dashes and a line length of 5 this appends three dashes, the O and two spaces. Bars
  // up to the line length thus all take line_length + 1 characters, which aligns the counts after
  // them.
  out->append(static_cast<size_t>(dashes), '-');
  out->push_back('O');
  if (dashes < line_length) out->append(static_cast<size_t>(line_length - dashes), ' ');
}

std::string HistogramSampleSet::TextHeader(std::string_view name, int32_t flags) const {
  std::string header = "Histogram: ";
  header.append(name);
  header += " recorded ";
  header += IntToString(TotalCount());
  header += " samples";
  if (flags != 0) AppendFormat(&header, " (flags = 0x%x)", static_cast<unsigned>(flags));
  return header;
}

std::string HistogramSampleSet::TextBody() const {
  constexpr int32_t kLineLength = 72;
  const int32_t total = TotalCount();

  int32_t largest_min = 0;
  int32_t largest_count = 0;
  // A first walk finds the widest label and the largest count, which the second needs before it
  // can write a row.
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    largest_min = std::max(largest_min, min);
    largest_count = std::max(largest_count, count);
  }
  // Bars shrink only when the largest would exceed the line: with a largest count of 144 the scale
  // is 0.5, and a count of 30 draws 15 dashes.
  const double scale = largest_count <= kLineLength ? 1.0 : 72.0 / largest_count;
  const size_t width = IntToString(largest_min).size();

  std::string body;
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    const std::string label = IntToString(min);
    body += label;
    // Labels are padded to width + 2 columns. Negative minimums do not enter width and can be
    // longer than that; the test keeps the unsigned subtraction from wrapping.
    if (label.size() <= width + 1) body.append(width + 2 - label.size(), ' ');
    AppendHistogramBar(count * scale, kLineLength, &body);
    // The share is of TotalCount: 3 of 12 prints as 25.0%.
    AppendFormat(&body, " (%d = %3.1f%%)", count, count / (total / 100.0));
    body += '\n';
  }
  return body;
}

}  // namespace base
