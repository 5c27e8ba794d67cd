/*
 * Checks sample delivery from real histograms to two observers living on different threads. AddOn
 * and RemoveOn carry each registration to the observer's thread and wait for it. The test thread
 * then records samples, flushes both threads and compares what the observers stored under their
 * locks.
 */
#include "base/task/histogram_sample_observer_list_impl.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/synchronization/lock.h"
#include "base/task/observer_list_thread_safe.h"
#include "base/task/test/task_runner_thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingSampleObserver : public HistogramSampleObserver {
 public:
  struct Sample {
    std::string name;
    uint64_t hash;
    int32_t sample;
    PlatformThreadId thread;
    int line;  // of the location the delivery was sent from
    bool operator==(const Sample&) const = default;
  };

  void OnHistogramSample(const char* name, uint64_t hash, int32_t sample) override {
    // Read inside the callback, since it describes the delivery now running; with no current
    // notification the line is stored as -1.
    const auto* notification = internal::ObserverListThreadSafeBase::CurrentNotification();
    AutoLock hold(lock_);
    samples_.push_back({name, hash, sample, PlatformThread::CurrentId(),
                        notification ? notification->from_here.line_number() : -1});
  }

  std::vector<Sample> samples() const {
    // Returns a copy made under the lock, so the test thread can compare it while deliveries may
    // still append.
    AutoLock hold(lock_);
    return samples_;
  }

 private:
  mutable Lock lock_;
  std::vector<Sample> samples_;
};

void AddOn(test::TaskRunnerThread& thread, const char* name, HistogramSampleObserver* observer) {
  // The calling thread decides where the observer is later called, hence the hop. Waiting ensures
  // that the observer is listed before the test records its next sample.
  thread.RunAndWait(BindOnce(
      [](const char* histogram, HistogramSampleObserver* added) {
        AddHistogramSampleObserver(histogram, added);
      },
      name, observer));
}

void RemoveOn(test::TaskRunnerThread& thread, const char* name,
              HistogramSampleObserver* observer) {
  // Removal also runs on the observer's own thread, and the wait orders it before any later Add.
  thread.RunAndWait(BindOnce(
      [](const char* histogram, HistogramSampleObserver* removed) {
        RemoveHistogramSampleObserver(histogram, removed);
      },
      name, observer));
}

TEST(HistogramSampleObserverTest, SamplesReachEachObserverOnItsOwnSequence) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  RecordingSampleObserver first, second;
  test::TaskRunnerThread first_thread, second_thread;
  // One observer before the histogram exists, one after.
  AddOn(first_thread, "Observed.Samples", &first);
  BaseHistogram* histogram = Histogram::GetOrCreate("Observed.Samples", 1, 100, 10, 0);
  BaseHistogram* other = SparseHistogram::GetOrCreate("Observed.Other", 0);
  AddOn(second_thread, "Observed.Samples", &second);
  EXPECT_TRUE(StatisticsRecorder::HaveActiveCallbacks());

  // Recorded on this thread, which has no runner of its own.
  histogram->Add(5);
  histogram->Add(-4);  // reported as clamped, 0
  // Nobody observes this histogram, so its sample 1 must be missing from both exact comparisons
  // below.
  other->Add(1);
  // Deliveries are posted tasks, so comparing without these flushes could see too few samples.
  first_thread.Flush();
  second_thread.Flush();
  const uint64_t hash = HashHistogramName("Observed.Samples");
  // The samples 5 and -4 arrive in recording order as 5 and 0. The 432 is compared with the line
  // number of the sending location, so it must change whenever that line moves.
  EXPECT_EQ(first.samples(), (std::vector<RecordingSampleObserver::Sample>{
                                 {"Observed.Samples", hash, 5, first_thread.thread_id(), 432},
                                 {"Observed.Samples", hash, 0, first_thread.thread_id(), 432}}));
  EXPECT_EQ(second.samples(),
            (std::vector<RecordingSampleObserver::Sample>{
                {"Observed.Samples", hash, 5, second_thread.thread_id(), 432},
                {"Observed.Samples", hash, 0, second_thread.thread_id(), 432}}));

  // A removed observer hears no more; the other one does.
  RemoveOn(first_thread, "Observed.Samples", &first);
  histogram->Add(7);
  first_thread.Flush();
  second_thread.Flush();
  // The first observer stays at two samples, while the second grows from two to three and ends
  // with 7.
  EXPECT_EQ(first.samples().size(), 2u);
  ASSERT_EQ(second.samples().size(), 3u);
  EXPECT_EQ(second.samples().back().sample, 7);
  RemoveOn(second_thread, "Observed.Samples", &second);
}

}  // namespace
}  // namespace base
