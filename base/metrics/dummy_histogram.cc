/*
 * Implements a histogram that records nothing, together with the empty sample set and the finished
 * iterator it hands out. Callers can use it like another histogram without testing for failure:
 * recording does nothing, snapshots are fresh empty sets, and iterating one ends at once. None of
 * the three classes adds data of its own, so no order of calls matters between them.
 */
#include "base/metrics/dummy_histogram.h"

#include "base/check.h"
#include "base/metrics/histogram_name_hash.h"

namespace base {

namespace {

constexpr char kDummyName[] = "dummy_histogram";

}  // namespace

// DummyHistogram -------------------------------------------------------------

DummyHistogram* DummyHistogram::Instance() {
  // A function-local static is initialised once even when threads race to the first call. The
  // object is never deleted here, so pointers to it stay valid during process exit.
  static DummyHistogram* const instance = new DummyHistogram();
  return instance;
}

DummyHistogram::DummyHistogram() : BaseHistogram(kDummyName) {}

DummyHistogram::~DummyHistogram() = default;

void DummyHistogram::VerifyName(std::string_view /*name*/) {}

// The hash of the dummy's own name, not of the name the caller asked for.
uint64_t DummyHistogram::NameHash() const { return HashHistogramName(kDummyName); }

HistogramKind DummyHistogram::Kind() const { return kKind; }

// Any arguments match, so a caller comparing its request with the dummy sees no conflict.
bool DummyHistogram::MatchesArguments(int32_t /*min*/, int32_t /*max*/,
                                      size_t /*bucket_count*/) const {
  return true;
}

void DummyHistogram::Add(int32_t /*value*/) {}

// Unlike in Histogram::AddCount, a count of zero or less is ignored without a report.
void DummyHistogram::AddCount(int32_t /*value*/, int32_t /*count*/) {}

void DummyHistogram::AddSamples(const HistogramSampleSet& /*samples*/) {}

bool DummyHistogram::AddSamplesFromPayload(PayloadReader* /*reader*/) { return true; }

uint32_t DummyHistogram::FindCorruption(const HistogramSampleSet& /*samples*/) const {
  return 0;
}

std::unique_ptr<HistogramSampleSet> DummyHistogram::SnapshotAll() const {
  return std::make_unique<DummySampleSet>();
}

std::unique_ptr<HistogramSampleSet> DummyHistogram::SnapshotUnlogged() const {
  return std::make_unique<DummySampleSet>();
}

void DummyHistogram::MarkLogged(const HistogramSampleSet& /*samples*/) {}

std::unique_ptr<HistogramSampleSet> DummyHistogram::TakeDelta() {
  return std::make_unique<DummySampleSet>();
}

std::unique_ptr<HistogramSampleSet> DummyHistogram::TakeFinalDelta() const {
  return std::make_unique<DummySampleSet>();
}

void DummyHistogram::WriteText(std::string* /*out*/) const {}

ValueDict DummyHistogram::GraphDict() const { return ValueDict(); }

void DummyHistogram::SerializeInfo(PayloadBuffer* /*buffer*/) const {}

ValueDict DummyHistogram::Parameters() const { return ValueDict(); }

// DummySampleSet -------------------------------------------------------------

DummySampleSet::DummySampleSet() : HistogramSampleSet(0) {}

DummySampleSet::~DummySampleSet() = default;

void DummySampleSet::Accumulate(int32_t /*value*/, int32_t /*count*/) {}

int32_t DummySampleSet::GetCount(int32_t /*value*/) const { return 0; }

int32_t DummySampleSet::TotalCount() const { return 0; }

// The iterator is done from the start, so a loop that tests Done first does not run into the
// not-reached Next and Get.
std::unique_ptr<SampleCountIterator> DummySampleSet::Iterate() const {
  return std::make_unique<DummySampleCountIterator>();
}

std::unique_ptr<SampleCountIterator> DummySampleSet::IterateExtracting() {
  return std::make_unique<DummySampleCountIterator>();
}

bool DummySampleSet::IsDefinitelyEmpty() const {
  NOTREACHED();
  return true;
}

bool DummySampleSet::AddSubtract(SampleCountIterator* /*iterator*/, Operator /*op*/) {
  return true;
}

// DummySampleCountIterator ---------------------------------------------------

DummySampleCountIterator::DummySampleCountIterator() = default;

DummySampleCountIterator::~DummySampleCountIterator() = default;

bool DummySampleCountIterator::Done() const { return true; }

void DummySampleCountIterator::Next() { NOTREACHED(); }

void DummySampleCountIterator::Get(int32_t* /*min*/, int64_t* /*max*/, int32_t* /*count*/) {
  NOTREACHED();
}

// False means there is no index; the output is left unwritten.
bool DummySampleCountIterator::GetBucketIndex(size_t* /*index*/) const { return false; }

}  // namespace base
