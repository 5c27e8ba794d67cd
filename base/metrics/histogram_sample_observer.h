// HistogramSampleObserver: told of the samples recorded into the histogram
// of one name.
//
//   class Watcher : public HistogramSampleObserver {
//     void OnHistogramSample(const char* name, uint64_t name_hash,
//                            int32_t sample) override { ... }
//   };
//
// An observer is added for a histogram name (see
// StatisticsRecorder::AddSampleObserver, and the task library's
// AddHistogramSampleObserver, which is how code adds one) and is called on
// the sequence that added it, some time after each sample, with the
// histogram's name, its name hash and the sample as recorded (after
// clamping). It must stay alive until it is removed and be removed on that
// same sequence.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_H_
#define BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_H_

#include <cstdint>

namespace base {

class HistogramSampleObserver {
 public:
  virtual void OnHistogramSample(const char* histogram_name, uint64_t name_hash,
                                 int32_t sample) = 0;

 protected:
  virtual ~HistogramSampleObserver() = default;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLE_OBSERVER_H_
