// Per-name histogram sample observers over thread-safe observer lists.
//
//   class Watcher : public HistogramSampleObserver { ... };
//   AddHistogramSampleObserver("Vyro.Channel.WriteError", &watcher);  // on its sequence
//   ...                                  // watcher.OnHistogramSample(...) runs there
//   RemoveHistogramSampleObserver("Vyro.Channel.WriteError", &watcher);
//
// The statistics recorder (base/metrics) keeps one HistogramSampleObserverList
// per histogram name and notifies it of every sample of that name; this is
// the list it keeps, made here because delivering on an observer's own
// sequence needs task runners. Each list wraps an
// ObserverListThreadSafe<HistogramSampleObserver> of policy kAllObservers:
// each sample becomes one posted delivery per observer, sent from the fixed
// location "FindAndRunHistogramCallbacks" of the recorder, and a delivery to
// an observer removed in the meantime does nothing.
//
// AddHistogramSampleObserver must be called on a sequence with a current
// default runner (without one the process stops); the observer is called
// there. Remove the observer on that sequence before destroying it. Both
// functions may be called from any such thread.
#ifndef BASE_TASK_HISTOGRAM_SAMPLE_OBSERVER_LIST_IMPL_H_
#define BASE_TASK_HISTOGRAM_SAMPLE_OBSERVER_LIST_IMPL_H_

#include <cstdint>
#include <string_view>

#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/metrics/histogram_sample_observer.h"
#include "base/metrics/histogram_sample_observer_list.h"
#include "base/task/observer_list_thread_safe.h"

namespace base {

class HistogramSampleObserverListImpl final : public HistogramSampleObserverList {
 public:
  // The factory handed to the recorder.
  static RefPtr<HistogramSampleObserverList> Create();

  bool AddObserver(HistogramSampleObserver* observer) override;
  void RemoveObserver(HistogramSampleObserver* observer) override;
  void Notify(const SourceLocation& from_here, const char* name, uint64_t name_hash,
              int32_t sample) override;

 private:
  HistogramSampleObserverListImpl();
  ~HistogramSampleObserverListImpl() override;

  const RefPtr<ObserverListThreadSafe<HistogramSampleObserver>> observers_;
};

// Adds `observer` for the samples of the histogram named `name`, to be called
// on the calling sequence (StatisticsRecorder::AddSampleObserver with the
// list above).
void AddHistogramSampleObserver(std::string_view name, HistogramSampleObserver* observer);
// Removes it; an observer that is not listed is ignored.
void RemoveHistogramSampleObserver(std::string_view name, HistogramSampleObserver* observer);

}  // namespace base

#endif  // BASE_TASK_HISTOGRAM_SAMPLE_OBSERVER_LIST_IMPL_H_
