/*
 * Keeps sparse sample counts in a process-local ordered map, with arithmetic that wraps on
 * overflow. Accumulate also updates the base class's sum and count, while AddSubtract changes only
 * the stored counts. Entries that reach 0 stay in the map, and both iterators step over them. The
 * extracting iterator zeroes counts in place, so it needs the map itself and not a const view.
 */
#include "base/metrics/sample_map.h"

namespace base {

namespace {

// Adds in unsigned, where overflow is defined: 2147483647 + 1 gives -2147483648.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

SampleMap::SampleMap(uint64_t id) : HistogramSampleSet(id) {}

SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(int32_t value, int32_t count) {
  // A value seen for the first time gets an entry that starts at 0.
  int32_t& stored = sample_counts_[value];
  stored = WrappingAdd(stored, count);
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
}

int32_t SampleMap::GetCount(int32_t value) const {
  const auto it = sample_counts_.find(value);
  return it == sample_counts_.end() ? 0 : it->second;
}

int32_t SampleMap::TotalCount() const {
  int32_t total = 0;
  for (const auto& [value, count] : sample_counts_) total = WrappingAdd(total, count);
  return total;
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterate() const {
  return std::make_unique<SampleMapIterator>(sample_counts_);
}

std::unique_ptr<SampleCountIterator> SampleMap::IterateExtracting() {
  return std::make_unique<ExtractingSampleMapIterator>(sample_counts_);
}

bool SampleMap::IsDefinitelyEmpty() const {
  // An entry whose count has gone back to 0 still makes the map non-empty, so a drained set is not
  // reported as definitely empty.
  return HistogramSampleSet::IsDefinitelyEmpty() && sample_counts_.empty();
}

bool SampleMap::AddSubtract(SampleCountIterator* iterator, Operator op) {
  for (; !iterator->Done(); iterator->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    iterator->Get(&min, &max, &count);
    // The 64-bit comparison lets 2147483647 pass with a max of 2147483648. A wider entry ends the
    // call with earlier entries already applied, and the width is checked even when the count is
    // 0.
    if (static_cast<int64_t>(min) + 1 != max) return false;
    int32_t& stored = sample_counts_[min];
    stored = op == ADD ? WrappingAdd(stored, count)
                       : static_cast<int32_t>(static_cast<uint32_t>(stored) -
                                              static_cast<uint32_t>(count));
  }
  return true;
}

// Iterators ------------------------------------------------------------------

SampleMapIterator::SampleMapIterator(const Map& counts)
    : position_(counts.begin()), end_(counts.end()) {
  SkipEmptyEntries();
}

SampleMapIterator::~SampleMapIterator() = default;

bool SampleMapIterator::Done() const { return position_ == end_; }

void SampleMapIterator::Next() {
  // There is no check here: calling this once Done is true would step past the end of the map.
  ++position_;
  SkipEmptyEntries();
}

void SampleMapIterator::SkipEmptyEntries() {
  while (position_ != end_ && position_->second == 0) ++position_;
}

void SampleMapIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = position_->first;
  *max = static_cast<int64_t>(position_->first) + 1;
  *count = position_->second;
}

ExtractingSampleMapIterator::ExtractingSampleMapIterator(Map& counts)
    : position_(counts.begin()), end_(counts.end()) {
  SkipEmptyEntries();
}

ExtractingSampleMapIterator::~ExtractingSampleMapIterator() = default;

bool ExtractingSampleMapIterator::Done() const { return position_ == end_; }

void ExtractingSampleMapIterator::Next() {
  ++position_;
  SkipEmptyEntries();
}

void ExtractingSampleMapIterator::SkipEmptyEntries() {
  while (position_ != end_ && position_->second == 0) ++position_;
}

void ExtractingSampleMapIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  *min = position_->first;
  *max = static_cast<int64_t>(position_->first) + 1;
  *count = position_->second;
  // The entry is zeroed and not erased, so position_ stays valid for Next. A second Get at the
  // same position reports 0.
  position_->second = 0;
}

}  // namespace base
