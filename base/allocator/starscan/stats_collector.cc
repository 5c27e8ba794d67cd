/*
 * Collects per-thread phase timestamps for one scan and turns them, with the byte counters, into
 * calls on a StatsReporter. BeginPhase and EndPhase write into one of two maps keyed by thread id,
 * one for mutators and one for scanners, each under its own lock. Report and TotalScannerTime read
 * those maps without locking, so they rely on every thread having ended its last phase first.
 * Durations are summed with saturation, so a huge total sticks at the limit instead of wrapping.
 */
#include "base/allocator/starscan/stats_collector.h"

#include <cstring>
#include <limits>

#include "base/allocator/allocator_base/allocator_clock.h"
#include "base/allocator/allocator_base/allocator_log_message.h"

namespace base::allocator {

namespace {
// Indexed by phase number, so the order must match the phase constants. Index 1 is the stack scan
// here but the scan in the scanner table; the last entry, the overall phase, has no further
// suffix.
constexpr const char* kMutatorSuffixes[ScanStatsCollector::kPhaseCount] = {
    ".Mutator.Clear", ".Mutator.ScanStack", ".Mutator.Scan", ".Mutator"};
constexpr const char* kScannerSuffixes[ScanStatsCollector::kPhaseCount] = {
    ".Scanner.Clear", ".Scanner.Scan", ".Scanner.Sweep", ".Scanner"};

// Saturating addition of durations; opposite infinities stop the process.
int64_t AddSaturating(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if ((a == kMax && b == kMin) || (a == kMin && b == kMax)) __builtin_trap();
  int64_t sum = 0;
  // Overflow needs two operands of the same sign, so the sign of `a` alone tells the direction:
  // kMax + 1 gives kMax, kMin + -1 gives kMin.
  return __builtin_add_overflow(a, b, &sum) ? (a < 0 ? kMin : kMax) : sum;
}

}  // namespace

ScanStatsCollector::ScanStatsCollector(const char* process_name, uint64_t quarantine_size_at_start)
    : process_name_(process_name), quarantine_size_at_start_(quarantine_size_at_start) {}

void ScanStatsCollector::BeginPhase(Context context, size_t phase) {
  if (phase >= kPhaseCount) __builtin_trap();
  const uint32_t id = ::GetCurrentThreadId();
  // Read before taking the lock, so a wait for the lock counts towards the phase; EndPhase reads
  // its clock before locking too, which keeps its own wait out.
  const int64_t now = AllocatorTicksNow();
  Map& map = context == Context::kMutator ? mutator_times_ : scanner_times_;
  ::AcquireSRWLockExclusive(LockOf(context));
  // The first phase of a thread inserts a zeroed entry, which may rehash the map. That is why the
  // lock is needed although each thread writes only its own entry.
  map[id].phases[phase].begin = now;
  ::ReleaseSRWLockExclusive(LockOf(context));
}

void ScanStatsCollector::EndPhase(Context context, size_t phase) {
  if (phase >= kPhaseCount) __builtin_trap();
  const uint32_t id = ::GetCurrentThreadId();
  const int64_t now = AllocatorTicksNow();
  Map& map = context == Context::kMutator ? mutator_times_ : scanner_times_;
  ::AcquireSRWLockExclusive(LockOf(context));
  map[id].phases[phase].end = now;
  ::ReleaseSRWLockExclusive(LockOf(context));
}

bool ScanStatsCollector::HistogramName(Context context, size_t phase, const char* process_name,
                                       char* buffer, size_t size) {
  if (phase >= kPhaseCount || !process_name) return false;
  const char* suffix =
      context == Context::kMutator ? kMutatorSuffixes[phase] : kScannerSuffixes[phase];
  const char* parts[] = {"OV.PCScan.", process_name, suffix};
  size_t length = 0;
  for (const char* part : parts) {
    const size_t part_length = std::strlen(part);
    // The extra 1 keeps room for the terminator: a two-letter process name with ".Scanner" makes
    // 10 + 2 + 8 characters and needs 21 bytes. On false the buffer may hold the earlier parts,
    // unterminated.
    if (length + part_length + 1 > size) return false;
    std::memcpy(buffer + length, part, part_length);
    length += part_length;
  }
  buffer[length] = '\0';
  return true;
}

void ScanStatsCollector::Report(StatsReporter* reporter) const {
  ReportPhases(Context::kMutator, reporter);
  ReportPhases(Context::kScanner, reporter);
  ReportSizes(reporter);
}

int64_t ScanStatsCollector::TotalScannerTime() const {
  int64_t total = 0;
  // Mutator threads count as well, and a thread found in both maps contributes both of its overall
  // times.
  for (const Map* map : {&mutator_times_, &scanner_times_}) {
    for (const auto& [id, times] : *map) {
      const Phase& overall = times.phases[kOverallPhase];
      total = AddSaturating(total, overall.end - overall.begin);
    }
  }
  return total;
}

void ScanStatsCollector::ReportSizes(StatsReporter* reporter) const {
  const uint64_t survived = survived_bytes();
  // A fraction, not a number out of 100: 250 bytes left of 1000 gives 0.25.
  const double rate =
      static_cast<double>(survived) / static_cast<double>(quarantine_size_at_start_);
  reporter->ReportSurvivedQuarantineSize(survived);
  reporter->ReportSurvivedQuarantinePercent(rate);
  if (AllocatorVlogVerbosity() > 1) {
    AllocatorLogMessage(__FILE__, __LINE__, -2).stream()
        << "quarantine size: " << quarantine_size_at_start_ << " -> " << survived
        << ", swept bytes: " << swept_bytes_ << ", survival rate: " << rate;
  }
  if (discarded_bytes_ != 0 && AllocatorVlogVerbosity() > 1) {
    AllocatorLogMessage(__FILE__, __LINE__, -2).stream()
        << "discarded quarantine size: " << discarded_bytes_;
  }
}

void ScanStatsCollector::ReportPhases(Context context, StatsReporter* reporter) const {
  const Map& map = context == Context::kMutator ? mutator_times_ : scanner_times_;
  if (map.empty()) return;
  int64_t totals[kPhaseCount] = {};
  for (const auto& [id, times] : map) {
    for (size_t phase = 0; phase < kPhaseCount; ++phase) {
      const Phase& record = times.phases[phase];
      // A zero begin marks a phase this thread never entered, such as a sweep it took no part in;
      // it yields no trace event.
      if (record.begin == 0) continue;
      if (context == Context::kMutator) {
        reporter->ReportMutatorTraceEvent(phase, id, record.begin, record.end);
      } else {
        reporter->ReportScannerTraceEvent(phase, id, record.begin, record.end);
      }
      totals[phase] = AddSaturating(totals[phase], record.end - record.begin);
    }
  }
  // Trace events have already gone out by now; only the histograms need a process name.
  if (!process_name_) return;
  for (size_t phase = 0; phase < kPhaseCount; ++phase) {
    if (totals[phase] == 0) continue;
    char name[128];
    if (HistogramName(context, phase, process_name_, name, sizeof(name))) {
      reporter->ReportHistogram(name, totals[phase]);
    }
  }
}

}  // namespace base::allocator
