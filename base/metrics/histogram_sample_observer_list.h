// HistogramSampleObserverList: the sample observers of one histogram name,
// as the statistics recorder keeps them.
//
// The recorder only stores lists and notifies them; a list delivers each
// sample to each observer on the observer's own sequence, which needs task
// runners, so the implementation lives in the task library (base/task) and
// reaches the recorder through the factory passed with the first observer
// of a name (StatisticsRecorder::AddSampleObserver).
//
// Reference counted across threads; every operation may be called from any
// thread. AddObserver takes the calling sequence's current default runner
// (a thread without one stops the process). Notify is called with the
// recorder's global lock held, so an implementation must not reach the
// recorder from it; it posts and returns.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_LIST_H_
#define BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_LIST_H_

#include <cstdint>

#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/metrics/histogram_sample_observer.h"

namespace base {

class HistogramSampleObserverList : public RefCountedThreadSafe<HistogramSampleObserverList> {
 public:
  HistogramSampleObserverList(const HistogramSampleObserverList&) = delete;
  HistogramSampleObserverList& operator=(const HistogramSampleObserverList&) = delete;

  // Lists `observer` with the calling sequence; true when the list had
  // entries before the call.
  virtual bool AddObserver(HistogramSampleObserver* observer) = 0;
  // Unlists `observer`; an unlisted one is ignored.
  virtual void RemoveObserver(HistogramSampleObserver* observer) = 0;
  // Sends (name, name hash, sample) to every listed observer, on its own
  // sequence, as sent from `from_here`.
  virtual void Notify(const SourceLocation& from_here, const char* name, uint64_t name_hash,
                      int32_t sample) = 0;

 protected:
  friend struct DefaultRefCountedTraits<HistogramSampleObserverList>;

  HistogramSampleObserverList() = default;
  virtual ~HistogramSampleObserverList() = default;
};

// Makes the list of a name that has none yet.
using HistogramSampleObserverListFactory = RefPtr<HistogramSampleObserverList> (*)();

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_LIST_H_
