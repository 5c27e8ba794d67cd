/*
 * Links the statistics recorder's per-name sample lists to ObserverListThreadSafe. Registering an
 * observer hands the recorder Create as a factory for the list. Notify then packs one sample into
 * a repeating callback, and the thread-safe list supplies the observer each time it runs it.
 */
#include "base/task/histogram_sample_observer_list_impl.h"

#include "base/functional/bind.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

// Adapter for Notify: the first three arguments are bound there, and `observer` comes last because
// the list fills it in per delivery.
void RunSampleObserver(const char* name, uint64_t name_hash, int32_t sample,
                       HistogramSampleObserver* observer) {
  observer->OnHistogramSample(name, name_hash, sample);
}

}  // namespace

RefPtr<HistogramSampleObserverList> HistogramSampleObserverListImpl::Create() {
  // Plain `new` is needed because the constructor is private to this class.
  return RefPtr<HistogramSampleObserverList>(new HistogramSampleObserverListImpl());
}

HistogramSampleObserverListImpl::HistogramSampleObserverListImpl()
    : observers_(MakeRefCounted<ObserverListThreadSafe<HistogramSampleObserver>>(
          ObserverListPolicy::kAllObservers)) {}

HistogramSampleObserverListImpl::~HistogramSampleObserverListImpl() = default;

bool HistogramSampleObserverListImpl::AddObserver(HistogramSampleObserver* observer) {
  return observers_->AddObserver(observer);
}

void HistogramSampleObserverListImpl::RemoveObserver(HistogramSampleObserver* observer) {
  observers_->RemoveObserver(observer);
}

void HistogramSampleObserverListImpl::Notify(const SourceLocation& from_here, const char* name,
                                             uint64_t name_hash, int32_t sample) {
  // Only the pointer `name` is bound, not its characters, so the string must outlive the last
  // posted delivery.
  observers_->Notify(from_here, BindRepeating(&RunSampleObserver, name, name_hash, sample));
}

void AddHistogramSampleObserver(std::string_view name, HistogramSampleObserver* observer) {
  StatisticsRecorder::AddSampleObserver(name, observer, &HistogramSampleObserverListImpl::Create);
}

void RemoveHistogramSampleObserver(std::string_view name, HistogramSampleObserver* observer) {
  StatisticsRecorder::RemoveSampleObserver(name, observer);
}

}  // namespace base
