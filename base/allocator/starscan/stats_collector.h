// ScanStatsCollector: the timings and sizes of one scan of the conservative
// scanner. Each participating thread's phases are timed with PhaseTimer on
// the allocator's clock; when the scan finishes the collector hands them to
// a StatsReporter as trace events and (with a process name) histograms
// "OV.PCScan.<process name><phase suffix>", then reports the survived size
// and the survival rate.
#ifndef BASE_ALLOCATOR_STARSCAN_STATS_COLLECTOR_H_
#define BASE_ALLOCATOR_STARSCAN_STATS_COLLECTOR_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "base/allocator/internal_allocator.h"

namespace base::allocator {

// Receives what a finished scan reports. Installed in PCScan; a scan with
// none installed reports nothing.
class StatsReporter {
 public:
  virtual ~StatsReporter() = default;
  virtual void ReportMutatorTraceEvent(size_t phase, uint32_t thread_id, int64_t begin,
                                       int64_t end) = 0;
  virtual void ReportScannerTraceEvent(size_t phase, uint32_t thread_id, int64_t begin,
                                       int64_t end) = 0;
  virtual void ReportSurvivedQuarantineSize(uint64_t bytes) = 0;
  virtual void ReportSurvivedQuarantinePercent(double rate) = 0;
  virtual void ReportHistogram(const char* name, int64_t microseconds) = 0;
};

class ScanStatsCollector {
 public:
  enum class Context { kMutator, kScanner };
  static constexpr size_t kPhaseCount = 4;
  // Mutators: clear, stack scan, scan, overall. Scanners: clear, scan,
  // sweep, overall.
  static constexpr size_t kClearPhase = 0;
  static constexpr size_t kMutatorScanStackPhase = 1;
  static constexpr size_t kMutatorScanPhase = 2;
  static constexpr size_t kScannerScanPhase = 1;
  static constexpr size_t kScannerSweepPhase = 2;
  static constexpr size_t kOverallPhase = 3;

  struct Phase {
    int64_t begin = 0;
    int64_t end = 0;
  };
  struct ThreadPhases {
    Phase phases[kPhaseCount];
  };

  // `process_name` may be null (no histograms then).
  ScanStatsCollector(const char* process_name, uint64_t quarantine_size_at_start);
  ScanStatsCollector(const ScanStatsCollector&) = delete;
  ScanStatsCollector& operator=(const ScanStatsCollector&) = delete;

  void BeginPhase(Context context, size_t phase);
  void EndPhase(Context context, size_t phase);

  void AddSurvivedBytes(uint64_t bytes) { survived_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddSweptBytes(uint64_t bytes) { swept_bytes_ += bytes; }
  void AddDiscardedBytes(uint64_t bytes) { discarded_bytes_ += bytes; }
  uint64_t survived_bytes() const { return survived_bytes_.load(std::memory_order_relaxed); }
  uint64_t swept_bytes() const { return swept_bytes_; }

  // Mutator phases, scanner phases, then sizes.
  void Report(StatsReporter* reporter) const;
  // The sum of every thread's overall time, saturating.
  int64_t TotalScannerTime() const;

  // The histogram name of `phase` ("OV.PCScan." + process name + suffix);
  // false when it does not fit `size` bytes.
  static bool HistogramName(Context context, size_t phase, const char* process_name, char* buffer,
                            size_t size);

 private:
  using Map = std::unordered_map<uint32_t, ThreadPhases, std::hash<uint32_t>,
                                 std::equal_to<uint32_t>,
                                 InternalAllocator<std::pair<const uint32_t, ThreadPhases>>>;

  void ReportPhases(Context context, StatsReporter* reporter) const;
  void ReportSizes(StatsReporter* reporter) const;
  SRWLOCK* LockOf(Context context) const {
    return context == Context::kMutator ? &mutator_lock_ : &scanner_lock_;
  }

  mutable SRWLOCK mutator_lock_ = SRWLOCK_INIT;
  Map mutator_times_;
  mutable SRWLOCK scanner_lock_ = SRWLOCK_INIT;
  Map scanner_times_;
  std::atomic<uint64_t> survived_bytes_{0};
  uint64_t swept_bytes_ = 0;
  uint64_t discarded_bytes_ = 0;
  const char* process_name_;
  uint64_t quarantine_size_at_start_;
};

// Times one phase of the calling thread for its scope.
class PhaseTimer {
 public:
  PhaseTimer(ScanStatsCollector& collector, ScanStatsCollector::Context context, size_t phase)
      : collector_(collector), context_(context), phase_(phase) {
    collector_.BeginPhase(context_, phase_);
  }
  ~PhaseTimer() { collector_.EndPhase(context_, phase_); }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  ScanStatsCollector& collector_;
  ScanStatsCollector::Context context_;
  size_t phase_;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STARSCAN_STATS_COLLECTOR_H_
