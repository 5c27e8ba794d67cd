// PCScanTask: one scan of the conservative scanner.
//
// Its snapshot lists every registered super page in four worklists: clear
// (every root), scan (scannable roots), unprotect (when a write protector
// is enabled) and sweep (every root). Clearing zeroes each quarantined slot
// and marks its 8 KiB cards in the card table; scanning reads the
// scannable roots' live memory for words that point into quarantined slots
// of the task's epoch and moves those slots to the next epoch; the sweep
// frees every quarantined slot of the epoch that nothing pointed to,
// splicing each span's swept slots, in address order, at the head of its
// free list.
//
// The card table: one byte per 8 KiB card of the regular pool, kept at the
// pool's base in the pool's first super page, which the pool never hands
// out. Each task commits it before its clear phase writes it and gives it
// back when it finishes.
#ifndef BASE_ALLOCATOR_STARSCAN_PCSCAN_TASK_H_
#define BASE_ALLOCATOR_STARSCAN_PCSCAN_TASK_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/allocator/internal_allocator.h"
#include "base/allocator/starscan/stats_collector.h"

namespace base::allocator {

class PCScan;
class PCScanTask;
struct PCScanScheduler;

// The per-participant state of a scan of words: {vector level, task, bytes
// found}. Also what the stack-scan trampoline carries.
class ScanVisitor {
 public:
  ScanVisitor(uint8_t vector_level, PCScanTask* task) : vector_level_(vector_level), task_(task) {}
  // Marks what [begin, end) points to; returns the bytes found there.
  size_t Run(uintptr_t begin, uintptr_t end);
  void AddFound(size_t bytes) { found_bytes_ += bytes; }
  size_t found_bytes() const { return found_bytes_; }
  PCScanTask* task() const { return task_; }

 private:
  uint8_t vector_level_;
  PCScanTask* task_;
  size_t found_bytes_ = 0;
};

struct WorklistEntry {
  uintptr_t super_page;
  uint8_t claimed;
  uint8_t done;
};

struct Worklist {
  std::vector<WorklistEntry, InternalAllocator<WorklistEntry>> entries;
  std::atomic<bool> done{false};
};

struct PCScanSnapshot {
  Worklist clear;
  Worklist scan;
  Worklist unprotect;
  Worklist sweep;
};

// A region of a super page to scan, in 8-byte units.
struct ScanArea {
  uint32_t offset;
  uint32_t length;
  uint32_t slot_size;
};
inline constexpr size_t kMaxScanAreas = 124;

// {slot start, slot size} of the slot that `address` points into, from
// the span metadata; {0, 0} outside a span or in a span without a bucket.
struct SlotStartAndSize {
  uintptr_t start;
  size_t size;
};
SlotStartAndSize FindSlotStartAndSize(uintptr_t address);
// The state bitmap of `address`'s super page, or null when the address's
// card is not marked. An address in none of the pools stops the process.
std::atomic<uint64_t>* GetStateBitmap(uintptr_t address);
// The scan areas of `super_page`, under its root's lock: returns their count.
size_t GatherScanAreas(uintptr_t super_page, ScanArea* areas);
// The card table's byte for `address` (in the regular pool).
uint8_t* CardOf(uintptr_t address);
// Commits and decommits the card table.
void CommitCardTable();
void DecommitCardTable();

class PCScanTask {
 public:
  // Builds the snapshot under the roots lock. The count starts at 1.
  PCScanTask(PCScan& pcscan, PCScanScheduler& scheduler, uint64_t epoch,
             uint64_t quarantine_size_at_start);
  ~PCScanTask();
  PCScanTask(const PCScanTask&) = delete;
  PCScanTask& operator=(const PCScanTask&) = delete;

  // Made in, and given back to, the internal root.
  static PCScanTask* Create(PCScan& pcscan, PCScanScheduler& scheduler, uint64_t epoch,
                            uint64_t quarantine_size_at_start);
  void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // The whole task: clear, scan, unprotect, wait for joined threads, sweep,
  // finish.
  void RunFromScanner();
  // A joining thread's share: clear, its own stack, unprotect, scan.
  void RunFromMutator();

  // The slot size when this call moved the slot `word` points into to the
  // next epoch, else 0.
  size_t TryMarkSlot(uintptr_t word);

  uint64_t epoch() const { return epoch_; }
  ScanStatsCollector& stats() { return stats_; }
  const PCScanSnapshot& snapshot() const { return *snapshot_; }

 private:
  void ClearQuarantine();
  void ScanStack();
  void ScanHeap();
  void UnprotectPages();
  void WaitForJoinedThreads();
  void Sweep();
  void Finish();
  // The shared pass over `list`: each participant starts at a random
  // entry; entries claimed by others are done again at the end.
  template <typename Process>
  void RunWorklist(Worklist& list, Process process);
  void ClearQuarantinedSlotsInSuperPage(uintptr_t super_page);
  void ScanSuperPage(ScanVisitor& visitor, uintptr_t super_page);
  void UnprotectSuperPage(uintptr_t super_page);
  void SweepSuperPage(uintptr_t super_page);

  std::atomic<int32_t> references_{1};
  uint64_t epoch_;
  PCScanSnapshot* snapshot_ = nullptr;
  ScanStatsCollector stats_;
  SRWLOCK mutex_ = SRWLOCK_INIT;
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
  std::atomic<uint64_t> scanning_threads_{0};
  uint8_t ignore_references_;
  PCScanScheduler* scheduler_;
  PCScan* pcscan_;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STARSCAN_PCSCAN_TASK_H_
