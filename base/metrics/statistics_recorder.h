// StatisticsRecorder: the process-wide registry of histograms.
//
//   BaseHistogram* histogram = StatisticsRecorder::FindHistogram("x");
//   std::string text;
//   StatisticsRecorder::WriteGraph("Histogram.", &text);
//
// It maps each histogram's 64-bit name hash to the one histogram object of
// that name, owns the canonical bucket range tables, lists and prints the
// histograms, and carries the sample callbacks. Histogram creation registers
// every new histogram here; when two threads register the same name at
// once, the first one is kept and the other is deleted.
//
// There is one recorder per process, made by the first registration and
// never destroyed. With verbose level 1 or more for this file
// ("--v=1" or "--vmodule=statistics_recorder=1") and an at-exit manager in
// place, the recorder's creation registers an at-exit callback that logs
// the text of every histogram as one verbose line.
//
// Sample callbacks: while a global callback is set or any name has sample
// observers (callbacks are then active), every recorded sample goes to the
// global callback, when set, and, for histograms flagged kCallbackFlag, to
// the observer list of their name, which delivers it to each observer on
// its own sequence. A name's list, once made, stays for the recorder's
// life, and so does the flag of its histogram. The library itself installs
// neither a global callback nor observers, so no callback runs in it.
//
// Threading: every operation takes one global lock, briefly; it is never
// held while a histogram is deleted, a table is freed, an observer is added
// or a callback runs. Notifying a name's observer list happens under it
// (lock order: the global lock, the list's lock, the task runners' locks).
// The callback state is read without the lock by recording threads.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/metrics/base_histogram.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram_sample_observer.h"
#include "base/metrics/histogram_sample_observer_list.h"

namespace base {

class StatisticsRecorder {
 public:
  // Decides which histograms may be recorded at all, by the first 32 bits
  // of their name hash (HashHistogramName32).
  class RecordChecker {
   public:
    virtual ~RecordChecker();
    virtual bool ShouldRecord(uint32_t name_hash32) const = 0;
  };

  // Called for every recorded sample while set: (name, name hash, sample).
  using GlobalSampleCallback = void (*)(const char* name, uint64_t name_hash, int32_t sample);

  // Registers `histogram` under its name hash and returns the histogram
  // registered under it: `histogram` itself, or the one registered earlier
  // (`histogram` is then deleted). A null histogram stops the process.
  static BaseHistogram* Register(std::unique_ptr<BaseHistogram> histogram);
  // The canonical table equal to `table` (whose checksum is up to date);
  // `table` is deleted when it is not the one returned.
  static const BucketRangeTable* RegisterRanges(std::unique_ptr<BucketRangeTable> table);
  // The histogram registered under HashHistogramName(name), or null. Makes
  // no recorder.
  static BaseHistogram* FindHistogram(std::string_view name);
  // Every registered histogram in the registry's order, without the
  // persistent ones unless `include_persistent`.
  static std::vector<BaseHistogram*> GetHistograms(bool include_persistent);
  // Appends a first line, "Collections of histograms for <query>\n" or
  // "Collections of all histograms\n" for an empty query, then the text of
  // every histogram whose name contains `query` (case-sensitive), sorted by
  // name, each followed by "\n".
  static void WriteGraph(std::string_view query, std::string* out);
  // The record checker's answer when one is installed; true otherwise.
  static bool ShouldRecord(uint32_t name_hash32);

  // With verbose level 1 or more for this file and an at-exit manager in
  // place, registers (once) the at-exit callback that logs WriteGraph("").
  // Run after the recorder is made, outside the global lock.
  static void LogOnShutdown();

  // Installs (or, with null, removes) the record checker; makes the
  // recorder when there is none.
  static void SetRecordChecker(std::unique_ptr<RecordChecker> checker);

  // Whether sample callbacks are active, and the global one (or null).
  static bool HaveActiveCallbacks();
  static GlobalSampleCallback global_sample_callback();
  // Sets (or, with null, clears) the global sample callback; callbacks are
  // active while it is set.
  static void SetGlobalSampleCallback(GlobalSampleCallback callback);

  // Adds `observer` for the samples of the histogram named `name`, to be
  // notified on the calling sequence (which must have a current default
  // runner). The name's list is made by `make_list` when it has none; the
  // histogram of that name, registered now or later, is flagged
  // kCallbackFlag, and callbacks become active. Makes the recorder when
  // there is none. Code adds observers through the task library's
  // AddHistogramSampleObserver, which passes the list that posts to
  // sequences.
  static void AddSampleObserver(std::string_view name, HistogramSampleObserver* observer,
                                HistogramSampleObserverListFactory make_list);
  // Removes `observer` from the list of `name`; an observer (or name) that
  // is not listed is ignored. Call it on the observer's sequence.
  static void RemoveSampleObserver(std::string_view name, HistogramSampleObserver* observer);

  // Tests only: whether the process has a recorder.
  static bool ExistsForTesting();

  // Tests only: a fresh, empty recorder for the scope. The previous one
  // comes back at the end; the temporary one is kept (never deleted), so
  // histograms made meanwhile stay valid. No other thread may register
  // while the scope begins or ends.
  class ScopedTemporaryForTesting {
   public:
    ScopedTemporaryForTesting();
    ~ScopedTemporaryForTesting();
    ScopedTemporaryForTesting(const ScopedTemporaryForTesting&) = delete;
    ScopedTemporaryForTesting& operator=(const ScopedTemporaryForTesting&) = delete;

   private:
    StatisticsRecorder* previous_;
  };

 private:
  friend void FindAndRunHistogramCallbacks(const char* name, uint64_t name_hash,
                                           int32_t sample);

  StatisticsRecorder();
  ~StatisticsRecorder();

  // Makes the recorder when there is none; true when this call made it.
  // The caller holds the global lock.
  static bool EnsureRecorderLocked();
  // Recomputes whether callbacks are active. The caller holds the global
  // lock.
  static void UpdateCallbacksActiveLocked();

  std::unordered_map<uint64_t, BaseHistogram*> histograms_;
  std::unordered_map<uint64_t, RefPtr<HistogramSampleObserverList>> callbacks_;
  RangeTableRegistry ranges_;
  std::unique_ptr<RecordChecker> record_checker_;
};

// Notifies the observer list of `name_hash`, when there is one, of a
// recorded sample; each observer receives it on its own sequence.
void FindAndRunHistogramCallbacks(const char* name, uint64_t name_hash, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
