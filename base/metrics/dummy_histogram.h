// DummyHistogram: the single histogram that accepts and drops every sample,
// handed out by creation instead of failing (bad construction arguments, a
// name already used with other arguments or another kind, a name the
// recorder refuses).
//
//   BaseHistogram* histogram = Histogram::GetOrCreate("x", 5, 3, 10, 0);
//   histogram == DummyHistogram::Instance();   // min > max is bad
//
// Its name is "dummy_histogram" and its flags 0; it is never registered with
// the recorder. Snapshots are empty DummySampleSets; its text output and
// dictionaries are empty.
//
// Threading: no state changes after the instance is made, once, on first
// use; any thread.
#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/metrics/base_histogram.h"
#include "base/metrics/histogram_sample_set.h"

namespace base {

class DummyHistogram : public BaseHistogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kDummyHistogram;

  static DummyHistogram* Instance();

  ~DummyHistogram() override;

  void VerifyName(std::string_view name) override;
  // HashHistogramName("dummy_histogram").
  uint64_t NameHash() const override;
  HistogramKind Kind() const override;
  bool MatchesArguments(int32_t min, int32_t max, size_t bucket_count) const override;
  void Add(int32_t value) override;
  void AddCount(int32_t value, int32_t count) override;
  void AddSamples(const HistogramSampleSet& samples) override;
  // True; nothing is read.
  bool AddSamplesFromPayload(PayloadReader* reader) override;
  uint32_t FindCorruption(const HistogramSampleSet& samples) const override;
  std::unique_ptr<HistogramSampleSet> SnapshotAll() const override;
  std::unique_ptr<HistogramSampleSet> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSampleSet& samples) override;
  std::unique_ptr<HistogramSampleSet> TakeDelta() override;
  std::unique_ptr<HistogramSampleSet> TakeFinalDelta() const override;
  void WriteText(std::string* out) const override;
  ValueDict GraphDict() const override;
  void SerializeInfo(PayloadBuffer* buffer) const override;
  ValueDict Parameters() const override;

 private:
  DummyHistogram();
};

// The empty sample set of the dummy's snapshots: id 0, nothing recorded,
// nothing to iterate.
class DummySampleSet : public HistogramSampleSet {
 public:
  DummySampleSet();
  ~DummySampleSet() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  // Never asked of a dummy set: a not-reached report, then true.
  bool IsDefinitelyEmpty() const override;
  bool AddSubtract(SampleCountIterator* iterator, Operator op) override;
};

// Always done; Next and Get are paths that must never run.
class DummySampleCountIterator : public SampleCountIterator {
 public:
  DummySampleCountIterator();
  ~DummySampleCountIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
