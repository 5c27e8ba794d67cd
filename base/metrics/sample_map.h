// SampleMap: a sample set with one bucket per distinct value, [value,
// value + 1), for sparse histograms whose values spread over a huge range.
//
//   SampleMap samples(HashHistogramName(name));
//   samples.Accumulate(-7, 1);
//   samples.Accumulate(2147483647, 1);   // no clamping, no table
//
// Counts live in an ordered map, so iteration yields values in increasing
// order. Adding entries wider than one value is refused.
//
// Threading: none. The owner (a sparse histogram's lock) serializes every
// access, iterators included.
#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

#include <cstdint>
#include <map>
#include <memory>

#include "base/allocator/guarded_ptr.h"
#include "base/metrics/histogram_sample_set.h"

namespace base {

class SampleMap : public HistogramSampleSet {
 public:
  explicit SampleMap(uint64_t id = 0);
  ~SampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  // Base test and no stored value.
  bool IsDefinitelyEmpty() const override;
  bool AddSubtract(SampleCountIterator* iterator, Operator op) override;

 private:
  std::map<int32_t, int32_t> sample_counts_;
};

// Walks the non-zero counts of a SampleMap.
class SampleMapIterator : public SampleCountIterator {
 public:
  using Map = std::map<int32_t, int32_t>;

  explicit SampleMapIterator(const Map& counts);
  ~SampleMapIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;

 protected:
  void SkipEmptyEntries();

  Map::const_iterator position_;
  const Map::const_iterator end_;
};

// As SampleMapIterator; Get zeroes the count it reports.
class ExtractingSampleMapIterator : public SampleCountIterator {
 public:
  using Map = std::map<int32_t, int32_t>;

  explicit ExtractingSampleMapIterator(Map& counts);
  ~ExtractingSampleMapIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;

 private:
  void SkipEmptyEntries();

  Map::iterator position_;
  const Map::iterator end_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_H_
