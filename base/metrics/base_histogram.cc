/*
 * Supplies what the histogram kinds share: interned names, atomic flags, text output, conversion
 * of time spans to samples, and sample callbacks. The time helpers end in the virtual Add and the
 * text output starts from the virtual GraphDict, so the concrete kind decides how samples are
 * stored and drawn.
 */
#include "base/metrics/base_histogram.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/check.h"
#include "base/metrics/statistics_recorder.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"

namespace base {

namespace {

struct InternedNames {
  Lock lock;
  // The transparent std::less<> lets find compare a string_view directly, so looking up a known
  // name builds no temporary string.
  std::set<std::string, std::less<>> names GUARDED_BY(lock);
};

InternedNames& GetInternedNames() {
  // Never deleted, so interned names stay readable even while static destructors run at exit.
  static InternedNames* const names = new InternedNames();
  return *names;
}

constinit std::atomic<internal::HighResolutionQuery> g_high_resolution_query{&TickTime::IsHighResolution};

int32_t SaturateToInt32(int64_t value) {
  // The clamp runs in 64 bits before the cast: 3000000000 becomes 2147483647 instead of wrapping
  // to a negative sample.
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string HistogramKindName(HistogramKind kind) {
  switch (kind) {
    case HistogramKind::kHistogram:
      return "HISTOGRAM";
    case HistogramKind::kLinearHistogram:
      return "LINEAR_HISTOGRAM";
    case HistogramKind::kBooleanHistogram:
      return "BOOLEAN_HISTOGRAM";
    case HistogramKind::kCustomHistogram:
      return "CUSTOM_HISTOGRAM";
    case HistogramKind::kSparseHistogram:
      return "SPARSE_HISTOGRAM";
    case HistogramKind::kDummyHistogram:
      return "DUMMY_HISTOGRAM";
  }
  NOTREACHED();
  return "UNKNOWN";
}

const char* InternHistogramName(std::string_view name) {
  InternedNames& interned = GetInternedNames();
  AutoLock hold(interned.lock);
  auto it = interned.names.find(name);
  if (it == interned.names.end()) it = interned.names.emplace(name).first;
  // Set nodes do not move on later insertions and nothing is erased, so the pointer outlives the
  // lock.
  return it->c_str();
}

BaseHistogram::BaseHistogram(const char* name) : name_(name) { CHECK(name_ != nullptr); }

BaseHistogram::~BaseHistogram() = default;

void BaseHistogram::VerifyName(std::string_view /*name*/) {}

uint32_t BaseHistogram::FindCorruption(const HistogramSampleSet& /*samples*/) const { return 0; }

void BaseHistogram::WriteText(std::string* out) const {
  const ValueDict dict = GraphDict();
  if (const std::string* header = dict.LookupString("header")) *out += *header;
  *out += '\n';
  if (const std::string* body = dict.LookupString("body")) *out += *body;
}

void BaseHistogram::AddTimeMilliseconds(TimeSpan span) {
  Add(SaturateToInt32(span.InMilliseconds()));
}

void BaseHistogram::AddTimeMicroseconds(TimeSpan span) {
  if (!g_high_resolution_query.load(std::memory_order_relaxed)()) return;
  Add(SaturateToInt32(span.InMicroseconds()));
}

void BaseHistogram::SetFlags(int32_t flags) { flags_.fetch_or(flags, std::memory_order_relaxed); }

// Partial matches fail: flags 0x20 with mask 0x60 leave 0x20, which differs from the mask. A mask
// of 0 always passes.
bool BaseHistogram::HasFlags(int32_t mask) const { return (flags() & mask) == mask; }

void BaseHistogram::RunSampleCallbacks(int32_t value) const {
  if (!StatisticsRecorder::HaveActiveCallbacks()) return;
  const uint64_t hash = NameHash();
  if (const StatisticsRecorder::GlobalSampleCallback global =
          StatisticsRecorder::global_sample_callback()) {
    global(name(), hash, value);
  }
  if (HasFlags(kCallbackFlag)) FindAndRunHistogramCallbacks(name(), hash, value);
}

namespace internal {

HighResolutionQuery SetHighResolutionQueryForTesting(HighResolutionQuery query) {
  // Null selects the default query, so AddTimeMicroseconds has a function to call whatever is
  // passed here.
  return g_high_resolution_query.exchange(query ? query : &TickTime::IsHighResolution);
}

}  // namespace internal

}  // namespace base
