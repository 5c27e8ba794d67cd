// BaseHistogram: the interface of every histogram kind, a named,
// process-wide counter of integer samples.
//
//   BaseHistogram* histogram = LinearHistogram::GetOrCreate(
//       "Vyro.Channel.WriteReceiveMessageProcessType", 1, 13, 14,
//       BaseHistogram::kCallerFlag);
//   histogram->Add(type);
//
// Histograms are made on first use by name (histogram.h, sparse_histogram.h),
// registered with the StatisticsRecorder, never destroyed, and identified
// everywhere by HashHistogramName of their name. Creation never fails: bad
// arguments, a name already used with other arguments or another kind, and
// a name the recorder refuses all give the DummyHistogram, which drops every
// sample. Callers keep the pointer.
//
// The samples live in two sample sets: the unlogged one receives every new
// sample; the logged one holds what was marked as logged. Snapshots are new
// sets owned by the caller.
//
// Threading: any thread may create histograms and record samples.
// Recording into a bucketed histogram takes no lock; a sparse histogram
// serializes on a lock of its own. Flags change only by atomic OR.
#ifndef BASE_METRICS_BASE_HISTOGRAM_H_
#define BASE_METRICS_BASE_HISTOGRAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/histogram_sample_set.h"
#include "base/time/time_span.h"
#include "base/values.h"

namespace base {

class PayloadBuffer;
class PayloadReader;

enum class HistogramKind : int32_t {
  kHistogram = 0,
  kLinearHistogram = 1,
  kBooleanHistogram = 2,
  kCustomHistogram = 3,
  kSparseHistogram = 4,
  kDummyHistogram = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", "BOOLEAN_HISTOGRAM", "CUSTOM_HISTOGRAM",
// "SPARSE_HISTOGRAM", "DUMMY_HISTOGRAM"; any other value is a path that must
// never run and gives "UNKNOWN".
std::string HistogramKindName(HistogramKind kind);

// A copy of `name` kept for the rest of the process, one per distinct name;
// the same characters for every call with an equal name. Thread-safe.
const char* InternHistogramName(std::string_view name);

class BaseHistogram {
 public:
  enum Flags : int32_t {
    kNoFlags = 0,
    // Given by the recording functions and the library's own reports; kept,
    // printed and serialized, with no other effect.
    kCallerFlag = 0x1,
    // The recorder holds per-name sample callbacks for this histogram.
    kCallbackFlag = 0x20,
    // The samples live in a persistent segment.
    kPersistentFlag = 0x40,
  };

  BaseHistogram(const BaseHistogram&) = delete;
  BaseHistogram& operator=(const BaseHistogram&) = delete;
  virtual ~BaseHistogram();

  // Does nothing.
  virtual void VerifyName(std::string_view name);
  virtual uint64_t NameHash() const = 0;
  virtual HistogramKind Kind() const = 0;
  virtual bool MatchesArguments(int32_t min, int32_t max, size_t bucket_count) const = 0;
  virtual void Add(int32_t value) = 0;
  virtual void AddCount(int32_t value, int32_t count) = 0;
  virtual void AddSamples(const HistogramSampleSet& samples) = 0;
  virtual bool AddSamplesFromPayload(PayloadReader* reader) = 0;
  // Bits of what looks damaged in `samples` (see Histogram); 0 here.
  virtual uint32_t FindCorruption(const HistogramSampleSet& samples) const;
  virtual std::unique_ptr<HistogramSampleSet> SnapshotAll() const = 0;
  virtual std::unique_ptr<HistogramSampleSet> SnapshotUnlogged() const = 0;
  virtual void MarkLogged(const HistogramSampleSet& samples) = 0;
  virtual std::unique_ptr<HistogramSampleSet> TakeDelta() = 0;
  virtual std::unique_ptr<HistogramSampleSet> TakeFinalDelta() const = 0;
  // Appends the graph dictionary's header, a newline, then its body.
  virtual void WriteText(std::string* out) const;
  // {"name", "header", "body"} of a snapshot of all samples.
  virtual ValueDict GraphDict() const = 0;
  // The description of the histogram as payload items.
  virtual void SerializeInfo(PayloadBuffer* buffer) const = 0;
  virtual ValueDict Parameters() const = 0;

  // The span in whole milliseconds (truncated toward zero; infinite spans
  // keep their sign), saturated to the int32 range, then Add.
  void AddTimeMilliseconds(TimeSpan span);
  // The span in microseconds, saturated to the int32 range, then Add; only
  // on a high-resolution clock, else the sample is dropped.
  void AddTimeMicroseconds(TimeSpan span);

  const char* name() const { return name_; }
  int32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // Atomic OR.
  void SetFlags(int32_t flags);
  // Every bit of `mask` is set.
  bool HasFlags(int32_t mask) const;

 protected:
  // `name` must stay valid for the life of the histogram.
  explicit BaseHistogram(const char* name);

  // After a sample was recorded: the global sample callback and the
  // per-name callbacks, when the recorder has callbacks active.
  void RunSampleCallbacks(int32_t value) const;

 private:
  const char* const name_;
  std::atomic<int32_t> flags_{0};
};

namespace internal {

// Replaces the clock-resolution query AddTimeMicroseconds asks, returning
// the previous one. Tests only.
using HighResolutionQuery = bool (*)();
HighResolutionQuery SetHighResolutionQueryForTesting(HighResolutionQuery query);

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_BASE_HISTOGRAM_H_
