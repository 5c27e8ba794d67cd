// HistogramSampleSet: the counts behind a histogram, and the pieces every
// kind of sample set shares.
//
//   SampleVector samples(HashHistogramName(name), table);
//   samples.Accumulate(value, 1);
//   for (auto it = samples.Iterate(); !it->Done(); it->Next()) {
//     it->Get(&min, &max, &count);
//   }
//
// A sample set records, per bucket, how many samples fell into it, plus the
// sum of all samples and a redundant total count kept beside the buckets as
// a cross-check. The three scalars and the set's id live in a 24-byte
// HistogramSampleMetadata record: on the heap for heap sets, inside the
// persistent segment for persistent ones (the layout is part of that
// segment's format).
//
// Sets combine: Add and Subtract fold another set in, Extract moves another
// set's contents over and leaves it empty, and AddFromPayload folds in a
// sample payload read from a PayloadBuffer:
//   int64 sum, int32 redundant count, then {int32 min, int64 max, int32
//   count} entries up to the end.
// WriteToPayload writes a set in that form.
//
// Threading: the bucketed sets (sample_vector.h) record without locks;
// SampleMap (sample_map.h) is not thread-safe and its owner serializes it.
// The scalar updates here are atomic additions.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLE_SET_H_
#define BASE_METRICS_HISTOGRAM_SAMPLE_SET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/allocator/guarded_ptr.h"
#include "base/values.h"

namespace base {

class PayloadBuffer;
class PayloadReader;

// The packed single sample: one 32-bit word that holds the only bucket a
// bucketed set has seen while it has no counts storage.
//   0            empty;
//   0xFFFFFFFF   disabled: the set has counts storage and never uses the
//                word again;
//   otherwise    low 16 bits the bucket index, high 16 bits the count
//                (0 .. 65535; 0 after a subtraction back to nothing, the
//                bucket staying recorded).
// All operations are atomic on the word.
class SingleSample {
 public:
  static constexpr uint32_t kDisabled = 0xFFFFFFFFu;

  constexpr SingleSample() = default;
  SingleSample(const SingleSample&) = delete;
  SingleSample& operator=(const SingleSample&) = delete;

  static constexpr size_t BucketOf(uint32_t word) { return word & 0xFFFFu; }
  static constexpr int32_t CountOf(uint32_t word) { return static_cast<int32_t>(word >> 16); }

  // The word; 0 when disabled.
  uint32_t Load() const;
  // Replaces a word that is not disabled by 0 and returns it; 0 when
  // disabled.
  uint32_t Extract();
  // Disables the word and returns what it held; 0 when it was disabled
  // already.
  uint32_t ExtractAndDisable();
  // Adds `count` (negative subtracts) for `bucket`. False, with nothing
  // changed, when the word is disabled, holds another bucket, or the result
  // would leave 0 .. 65535; also for a bucket above 65535 and for the one
  // combination that would read as disabled. A count of 0 changes nothing
  // and succeeds.
  bool Accumulate(size_t bucket, int32_t count);
  bool IsDisabled() const;

  // The raw word, for tests and diagnostics.
  uint32_t raw() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> word_{0};
};

// The scalars of a sample set. Offsets 0, 8, 16 and 20; 24 bytes.
struct HistogramSampleMetadata {
  // The histogram's name hash.
  uint64_t id = 0;
  // Total of value x count over all samples.
  std::atomic<int64_t> sum{0};
  // Total of all counts.
  std::atomic<int32_t> redundant_count{0};
  SingleSample single_sample;
};
static_assert(sizeof(HistogramSampleMetadata) == 24);

// Walks the non-empty buckets of a sample set (a payload iterator walks its
// entries as read). Get gives the bucket's bounds [min, max) and its count.
class SampleCountIterator {
 public:
  virtual ~SampleCountIterator();
  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // Not const: an extracting iterator takes the count it reports.
  virtual void Get(int32_t* min, int64_t* max, int32_t* count) = 0;
  // True, with the index, when the iterator knows the bucket index of the
  // current entry.
  virtual bool GetBucketIndex(size_t* index) const;
};

// One entry at most: the single sample of a bucketed set.
class SingleSampleIterator : public SampleCountIterator {
 public:
  static constexpr size_t kNoBucketIndex = ~size_t{0};

  SingleSampleIterator(int32_t min, int64_t max, int32_t count,
                       size_t bucket_index = kNoBucketIndex);
  ~SingleSampleIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  const int32_t min_;
  const int64_t max_;
  int32_t count_;
  const size_t bucket_index_;
};

// The entries of a sample payload after its sum and redundant count. Any
// read that fails ends the walk.
class PayloadSampleIterator : public SampleCountIterator {
 public:
  // Reads the first entry at once. `reader` must outlive the iterator.
  explicit PayloadSampleIterator(PayloadReader* reader);
  ~PayloadSampleIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;

 private:
  const GuardedPtr<PayloadReader> reader_;
  int32_t min_ = 0;
  int64_t max_ = 0;
  int32_t count_ = 0;
  bool done_ = false;
};

class HistogramSampleSet {
 public:
  enum Operator { ADD = 0, SUBTRACT = 1 };

  HistogramSampleSet(const HistogramSampleSet&) = delete;
  HistogramSampleSet& operator=(const HistogramSampleSet&) = delete;
  virtual ~HistogramSampleSet();

  virtual void Accumulate(int32_t value, int32_t count) = 0;
  virtual int32_t GetCount(int32_t value) const = 0;
  virtual int32_t TotalCount() const = 0;
  virtual std::unique_ptr<SampleCountIterator> Iterate() const = 0;
  // An iterator that zeroes each count it yields.
  virtual std::unique_ptr<SampleCountIterator> IterateExtracting() = 0;
  // Sum and redundant count both 0.
  virtual bool IsDefinitelyEmpty() const;
  // Adds (or subtracts) every entry `iterator` yields to the buckets; sum
  // and redundant count are the caller's business. False when an entry does
  // not fit this set's buckets; what came before it stays added.
  virtual bool AddSubtract(SampleCountIterator* iterator, Operator op) = 0;
  // The text form of the samples (histogram text output).
  virtual std::string TextBody() const;
  virtual std::string TextHeader(std::string_view name, int32_t flags) const;

  void Add(const HistogramSampleSet& other);
  void Subtract(const HistogramSampleSet& other);
  // Moves everything `other` holds into this set; `other` is left empty.
  void Extract(HistogramSampleSet& other);
  // Reads a sample payload. False with nothing changed when the sum or the
  // redundant count cannot be read; otherwise both are added and the result
  // is that of adding the entries.
  bool AddFromPayload(PayloadReader* reader);
  // Writes the sum, the redundant count and every non-empty entry.
  void WriteToPayload(PayloadBuffer* buffer) const;

  // {"name": name, "header": TextHeader, "body": TextBody}.
  ValueDict GraphDict(std::string_view name, int32_t flags) const;

  void IncreaseSumAndCount(int64_t sum, int32_t count);
  // Puts (value, count) into the single sample of bucket `bucket`; false
  // when it does not fit there. On success sum and redundant count grow.
  bool AccumulateSingleSample(int32_t value, int32_t count, size_t bucket);
  // Reports a bucket count that went negative.
  void ReportNegativeSample(int32_t reason, int32_t increment);

  uint64_t id() const { return metadata_->id; }
  int64_t sum() const { return metadata_->sum.load(std::memory_order_relaxed); }
  int32_t redundant_count() const {
    return metadata_->redundant_count.load(std::memory_order_relaxed);
  }

 protected:
  // A heap set with fresh zeroed metadata of its own.
  explicit HistogramSampleSet(uint64_t id);
  // A set over metadata owned elsewhere (a persistent record). A record
  // whose id is 0 takes `id`; an existing id stays.
  HistogramSampleSet(uint64_t id, HistogramSampleMetadata* metadata);

  HistogramSampleMetadata* metadata() const { return metadata_.get(); }
  SingleSample& single_sample() const { return metadata_->single_sample; }

 private:
  std::unique_ptr<HistogramSampleMetadata> local_metadata_;
  const GuardedPtr<HistogramSampleMetadata> metadata_;
};

// Appends round(dash_count) dashes (none for negative counts), an "O", and
// spaces up to `line_length` when the dashes are fewer.
void AppendHistogramBar(double dash_count, int32_t line_length, std::string* out);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLE_SET_H_
