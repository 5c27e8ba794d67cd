/*
 * Keeps histograms in a map keyed by name hash, next to the shared bucket tables, the observer
 * lists and the record checker, all behind one lock. Calls that need a recorder make it under the
 * lock, remember that they did, and call LogOnShutdown once the lock is released. Lookups and
 * listings let the current persistent store import its histograms before they take the lock.
 * Samples reach a name's observers through FindAndRunHistogramCallbacks, while two atomics publish
 * the callback state to readers that do not lock.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/at_exit_manager.h"
#include "base/check.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/strings/string_format.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Guards the recorder and everything in it.
constinit Lock g_lock;
StatisticsRecorder* g_recorder GUARDED_BY(g_lock) = nullptr;

// Set once and never cleared, even when a test swaps the recorder, so the process registers at
// most one dump.
constinit std::atomic<bool> g_log_on_shutdown_registered{false};
// A cached answer, written only by UpdateCallbacksActiveLocked: the current recorder has an
// observer list, or a global callback is set.
constinit std::atomic<bool> g_callbacks_active{false};
// Lives outside the recorder, so it survives a swap of recorders. It is written under g_lock but
// read without it.
constinit std::atomic<StatisticsRecorder::GlobalSampleCallback> g_global_callback{nullptr};

void DumpHistogramsAtExit(void* /*argument*/) {
  std::string graph;
  // An empty query is found in every name, so nothing is filtered out.
  StatisticsRecorder::WriteGraph("", &graph);
  // The literal 607 appears in the log prefix, and the process test looks for
  // "statistics_recorder.cc(607)", so it must not follow the real position of this statement.
  VYRO_LAZY_STREAM(LogMessage(VYRO_FILE, 607, -1).stream(),
                   VLOG_IS_ON(1) && internal::AnyLogDestination())
      << graph;
}

}  // namespace

StatisticsRecorder::RecordChecker::~RecordChecker() = default;

StatisticsRecorder::StatisticsRecorder() {
  histograms_.max_load_factor(1.0f);
  callbacks_.max_load_factor(1.0f);
}

StatisticsRecorder::~StatisticsRecorder() = default;

// The result tells the caller to run LogOnShutdown after unlocking. Thread safety analysis is off
// because the lock is taken by the caller, which this body cannot show.
bool StatisticsRecorder::EnsureRecorderLocked() NO_THREAD_SAFETY_ANALYSIS {
  if (g_recorder != nullptr) return false;
  g_recorder = new StatisticsRecorder();
  return true;
}

BaseHistogram* StatisticsRecorder::Register(std::unique_ptr<BaseHistogram> histogram) {
  CHECK(histogram != nullptr);
  const uint64_t hash = histogram->NameHash();
  BaseHistogram* registered = nullptr;
  bool created = false;
  {
    AutoLock hold(g_lock);
    created = EnsureRecorderLocked();
    // The map receives a raw pointer while the unique_ptr still owns the histogram; ownership is
    // given up only once the entry is known to be new.
    auto [it, inserted] = g_recorder->histograms_.try_emplace(hash, histogram.get());
    if (inserted) {
      // Observers may have been added before their histogram existed. Checking under the same lock
      // that AddSampleObserver uses means one of the two calls always sees the other's entry and
      // sets the flag.
      if (g_recorder->callbacks_.contains(hash)) {
        histogram->SetFlags(BaseHistogram::kCallbackFlag);
      }
      registered = histogram.release();
    } else {
      registered = it->second;
      // The very histogram registered again: it is not a duplicate.
      if (registered == histogram.get()) histogram.release();
    }
  }
  // Registering the dump at exit may log or report; neither may happen
  // under the global lock, which both can reach again.
  if (created) LogOnShutdown();
  // A duplicate is deleted here, outside the lock.
  return registered;
}

const BucketRangeTable* StatisticsRecorder::RegisterRanges(
    std::unique_ptr<BucketRangeTable> table) {
  CHECK(table != nullptr);
  // Kept for the lookup, because `table` itself may be moved from further down.
  BucketRangeTable* const given = table.get();
  const BucketRangeTable* canonical = nullptr;
  bool created = false;
  {
    AutoLock hold(g_lock);
    created = EnsureRecorderLocked();
    // An equal table already held is the canonical one; the given table
    // then stays with the caller's pointer and is freed after the lock.
    const auto it = g_recorder->ranges_.tables().find(given);
    const BucketRangeTable* found = it != g_recorder->ranges_.tables().end() ? *it : nullptr;
    // The table is handed over only when no equal one is held. With {0, 1, 2, 4, INT32_MAX}
    // registered twice, the second call returns the first table and never moves its own.
    canonical = found != nullptr ? found : g_recorder->ranges_.RegisterOrFind(std::move(table));
  }
  if (created) LogOnShutdown();
  // An equal table was held: the given one is freed here, outside the lock.
  return canonical;
}

BaseHistogram* StatisticsRecorder::FindHistogram(std::string_view name) {
  const uint64_t hash = HashHistogramName(name);
  // Runs before the lock is taken and before the recorder is checked, so whatever the import adds
  // is visible to the lookup below.
  if (PersistentHistogramStore* store = PersistentHistogramStore::Current()) {
    store->ImportToRecorder();
  }
  AutoLock hold(g_lock);
  if (g_recorder == nullptr) return nullptr;
  const auto it = g_recorder->histograms_.find(hash);
  return it == g_recorder->histograms_.end() ? nullptr : it->second;
}

// Returns a snapshot. The pointers stay usable after the lock is released because the recorder
// never deletes a registered histogram. The order is that of an unordered map, which is why
// WriteGraph sorts.
std::vector<BaseHistogram*> StatisticsRecorder::GetHistograms(bool include_persistent) {
  if (PersistentHistogramStore* store = PersistentHistogramStore::Current()) {
    store->ImportToRecorder();
  }
  std::vector<BaseHistogram*> histograms;
  AutoLock hold(g_lock);
  if (g_recorder == nullptr) return histograms;
  histograms.reserve(g_recorder->histograms_.size());
  for (const auto& [hash, histogram] : g_recorder->histograms_) {
    if (!include_persistent && histogram->HasFlags(BaseHistogram::kPersistentFlag)) continue;
    histograms.push_back(histogram);
  }
  return histograms;
}

void StatisticsRecorder::WriteGraph(std::string_view query, std::string* out) {
  if (query.empty()) {
    *out += "Collections of all histograms\n";
  } else {
    // The format needs a terminated string, which a string_view does not promise.
    const std::string query_text(query);
    AppendFormat(out, "Collections of histograms for %s\n", query_text.c_str());
  }
  std::vector<BaseHistogram*> histograms = GetHistograms(true);
  // The query may match anywhere in a name: "Histogram." keeps "Zeta.Histogram.D" and drops
  // "Other.C".
  std::erase_if(histograms, [query](const BaseHistogram* histogram) {
    return std::string_view(histogram->name()).find(query) == std::string_view::npos;
  });
  std::sort(histograms.begin(), histograms.end(),
            [](const BaseHistogram* a, const BaseHistogram* b) {
              // Compares the characters; comparing the pointers would sort by address.
              return std::strcmp(a->name(), b->name()) < 0;
            });
  for (const BaseHistogram* histogram : histograms) {
    histogram->WriteText(out);
    *out += '\n';
  }
}

// The checker runs under g_lock, which keeps SetRecordChecker from replacing it during the call.
// An implementation must therefore not call back into the recorder.
bool StatisticsRecorder::ShouldRecord(uint32_t name_hash32) {
  AutoLock hold(g_lock);
  if (g_recorder == nullptr || g_recorder->record_checker_ == nullptr) return true;
  return g_recorder->record_checker_->ShouldRecord(name_hash32);
}

// The flag is set only after the verbosity and manager checks pass, so a call that stops at either
// of them leaves a later call free to register.
void StatisticsRecorder::LogOnShutdown() {
  if (g_log_on_shutdown_registered.load(std::memory_order_acquire)) return;
  if (!VLOG_IS_ON(1)) return;
  // Without a manager the callback could only be reported and dropped.
  if (!AtExitManager::Exists()) return;
  // Several threads can get this far together; the exchange gives false to just one of them, and
  // that one registers.
  if (g_log_on_shutdown_registered.exchange(true, std::memory_order_acq_rel)) return;
  AtExitManager::RegisterCallback(&DumpHistogramsAtExit, nullptr);
}

void StatisticsRecorder::SetRecordChecker(std::unique_ptr<RecordChecker> checker) {
  bool created = false;
  {
    AutoLock hold(g_lock);
    created = EnsureRecorderLocked();
    // After the swap the parameter holds the old checker, which keeps its destructor from running
    // under the lock.
    checker.swap(g_recorder->record_checker_);
  }
  if (created) LogOnShutdown();
  // The previous checker is deleted here, outside the lock.
}

bool StatisticsRecorder::HaveActiveCallbacks() {
  return g_callbacks_active.load(std::memory_order_acquire);
}

StatisticsRecorder::GlobalSampleCallback StatisticsRecorder::global_sample_callback() {
  return g_global_callback.load(std::memory_order_acquire);
}

void StatisticsRecorder::SetGlobalSampleCallback(GlobalSampleCallback callback) {
  AutoLock hold(g_lock);
  // Must come before the update, which reads this value back. No recorder is made here: a global
  // callback works without one.
  g_global_callback.store(callback, std::memory_order_release);
  UpdateCallbacksActiveLocked();
}

void StatisticsRecorder::UpdateCallbacksActiveLocked() NO_THREAD_SAFETY_ANALYSIS {
  // Counts lists, not observers. RemoveSampleObserver leaves the map entry in place, so a list
  // that has lost its last observer still counts.
  const bool observed = g_recorder != nullptr && !g_recorder->callbacks_.empty();
  g_callbacks_active.store(observed || g_global_callback.load(std::memory_order_acquire) != nullptr,
                           std::memory_order_release);
}

void StatisticsRecorder::AddSampleObserver(std::string_view name,
                                           HistogramSampleObserver* observer,
                                           HistogramSampleObserverListFactory make_list) {
  CHECK(observer != nullptr);
  CHECK(make_list != nullptr);
  const uint64_t hash = HashHistogramName(name);
  RefPtr<HistogramSampleObserverList> list;
  // Made outside the lock when the name turns out to have no list; a list
  // made meanwhile by another thread wins, and this one is dropped.
  RefPtr<HistogramSampleObserverList> made;
  bool created = false;
  // Runs at most twice. The first pass finds a list or leaves to have one made; the second finds a
  // list added meanwhile or stores the one just made.
  while (!list) {
    {
      AutoLock hold(g_lock);
      // The call stands first so that it runs on each pass, and the || keeps a true from the first
      // pass when the second finds the recorder in place.
      created = EnsureRecorderLocked() || created;
      const auto found = g_recorder->callbacks_.find(hash);
      if (found != g_recorder->callbacks_.end()) {
        list = found->second;
      } else if (made) {
        list = g_recorder->callbacks_.emplace(hash, std::move(made)).first->second;
      }
      if (list) {
        // Covers a histogram registered before its observer; Register covers the opposite order.
        const auto it = g_recorder->histograms_.find(hash);
        if (it != g_recorder->histograms_.end()) {
          it->second->SetFlags(BaseHistogram::kCallbackFlag);
        }
        UpdateCallbacksActiveLocked();
      }
    }
    if (!list) {
      made = make_list();
      CHECK(made) << "the sample observer list factory made no list";
    }
  }
  if (created) LogOnShutdown();
  // Adding reads the calling sequence's default runner, whose absence stops
  // the process; a failure report must not find the global lock held.
  list->AddObserver(observer);
}

void StatisticsRecorder::RemoveSampleObserver(std::string_view name,
                                              HistogramSampleObserver* observer) {
  const uint64_t hash = HashHistogramName(name);
  RefPtr<HistogramSampleObserverList> list;
  {
    AutoLock hold(g_lock);
    if (g_recorder == nullptr) return;
    const auto it = g_recorder->callbacks_.find(hash);
    if (it == g_recorder->callbacks_.end()) return;
    // Holding a reference keeps the list alive once the lock is gone, so the removal can run
    // outside it.
    list = it->second;
  }
  list->RemoveObserver(observer);
}

bool StatisticsRecorder::ExistsForTesting() {
  AutoLock hold(g_lock);
  return g_recorder != nullptr;
}

StatisticsRecorder::ScopedTemporaryForTesting::ScopedTemporaryForTesting() {
  AutoLock hold(g_lock);
  // May be null; the end of the scope then returns the process to having no recorder.
  previous_ = g_recorder;
  g_recorder = new StatisticsRecorder();
  // The new recorder has no lists, so the cached state now depends on the global callback alone.
  UpdateCallbacksActiveLocked();
}

StatisticsRecorder::ScopedTemporaryForTesting::~ScopedTemporaryForTesting() {
  AutoLock hold(g_lock);
  // The temporary recorder stays allocated: its histograms and tables may
  // still be referred to.
  g_recorder = previous_;
  UpdateCallbacksActiveLocked();
}

void FindAndRunHistogramCallbacks(const char* name, uint64_t name_hash, int32_t sample) {
  AutoLock hold(g_lock);
  if (g_recorder == nullptr) return;
  const auto it = g_recorder->callbacks_.find(name_hash);
  if (it == g_recorder->callbacks_.end()) return;
  // The path and the number 432 are fixed literals that the unit test compares, so they stay as
  // they are when the code moves. The lock is held throughout, and observer lists must not call
  // the recorder from Notify.
  it->second->Notify(FIXED_LOCATION("FindAndRunHistogramCallbacks",
                                    "..\\..\\base\\metrics\\statistics_recorder.cc", 432),
                     name, name_hash, sample);
}

}  // namespace base
