// PCScan: the allocator's conservative scanner.
//
// A root in quarantine mode 2 does not return a freed bucketed slot to its
// span: the slot is quarantined (its two state bits in the super page's
// state bitmap go from allocated to the current epoch's quarantine value)
// and its size counts toward the quarantine size. When that passes the
// limit a scan starts: a PCScanTask (pcscan_task.h) zeroes the quarantined
// slots, reads the memory of the scannable roots for words that point into
// them, keeps those slots for the next epoch and sweeps the others into
// their spans' free lists. Scans normally run on the scanner's own thread
// "PCScan"; allocating threads may be asked to join.
//
// State bitmap: the 32 KiB at offset 16 KiB of every super page of a root in
// mode 2; 2 bits per 16-byte granule (the granule where a slot starts),
// word i covering the 512 bytes at offset 512 * i. 0b11 allocated, 0b01
// quarantined in an even epoch, 0b10 in an odd one, 0b00 free.
//
// No root of this library enters mode 2; tests make roots that do.
#ifndef BASE_ALLOCATOR_STARSCAN_PCSCAN_H_
#define BASE_ALLOCATOR_STARSCAN_PCSCAN_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/allocator/internal_allocator.h"

namespace base::allocator {

class AllocatorRoot;
class PCScanTask;
class StatsReporter;
struct PCScanScheduler;

// The scheduling policy: when to scan, and the limit after a scan.
class ScanSchedulingBackend {
 public:
  constexpr explicit ScanSchedulingBackend(PCScanScheduler* scheduler) : scheduler_(scheduler) {}

  bool ShouldStartScan() const { return enabled_; }
  // Raises the epoch; returns the quarantine size, which restarts at 0.
  uint64_t OnScanStarted();
  // Adds the survivors back to the quarantine size and sets the limit to a
  // tenth of the heap, at least 1 MiB.
  void OnScanFinished(uint64_t survived_bytes, int64_t duration_us, uint64_t heap_size);
  // Microseconds before the scanner thread looks for work on its own.
  int64_t NextScanDelay() const { return 0; }

  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  PCScanScheduler* scheduler_;
  bool enabled_ = true;
};

// Constant-initialised; one per process.
struct PCScanScheduler {
  static constexpr uint64_t kDefaultQuarantineLimit = 1048576;
  enum ScanState : uint8_t { kIdle = 0, kScheduled = 1, kScanning = 2, kSweeping = 3 };

  constexpr PCScanScheduler() = default;

  std::atomic<uint64_t> quarantine_size{0};
  std::atomic<uint64_t> quarantine_limit{kDefaultQuarantineLimit};
  std::atomic<uint64_t> epoch{0};
  ScanSchedulingBackend backend{this};
  ScanSchedulingBackend* backend_pointer = &backend;
  std::atomic<uint8_t> scan_state{kIdle};
  std::atomic<uint8_t> joinable{0};
  uint8_t join_enabled = 0;
  uint8_t clear_at_free = 0;
};

PCScanScheduler& GetPCScanScheduler();

// Asked by the scan whether pages are write-protected, and to unprotect a
// range before reading it. None is installed in this library.
class ScanWriteProtector {
 public:
  virtual ~ScanWriteProtector() = default;
  virtual bool IsEnabled() const = 0;
  virtual void UnprotectPages(uintptr_t begin, size_t length) = 0;
};

class PCScan {
 public:
  // How StartScan runs the task: posted to the scanner thread, on the
  // calling thread, or left for joining threads.
  enum InvocationMode : int { kNonBlocking = 1, kBlocking = 2, kScheduleOnly = 3 };

  using SuperPages = std::vector<uintptr_t, InternalAllocator<uintptr_t>>;
  using RootMap =
      std::unordered_map<AllocatorRoot*, SuperPages, std::hash<AllocatorRoot*>,
                         std::equal_to<AllocatorRoot*>,
                         InternalAllocator<std::pair<AllocatorRoot* const, SuperPages>>>;

  static PCScan& Instance();

  // Schedules a scan unless one is scheduled or running.
  static void StartScan(InvocationMode mode);
  // Lets the calling thread take part in the running scan.
  static void JoinCurrentScan();
  // Records a new super page of `root` (quarantine mode not 0).
  static void AddSuperPage(AllocatorRoot* root, uintptr_t super_page);

  void set_stats_reporter(StatsReporter* reporter) { stats_reporter_ = reporter; }
  StatsReporter* stats_reporter() const { return stats_reporter_; }
  void set_process_name(const char* name) { process_name_ = name; }
  const char* process_name() const { return process_name_; }
  void set_scan_stacks(bool scan) { scan_stacks_ = scan; }
  bool scan_stacks() const { return scan_stacks_; }
  void set_ignore_references(bool ignore) { ignore_references_ = ignore; }
  bool ignore_references() const { return ignore_references_; }
  void set_write_protector(ScanWriteProtector* protector) { write_protector_ = protector; }
  ScanWriteProtector* write_protector() const { return write_protector_; }
  uint8_t vector_level() const { return vector_level_; }
  void set_vector_level(uint8_t level) { vector_level_ = level; }

  // Under the roots lock.
  SRWLOCK* roots_lock() { return &roots_lock_; }
  RootMap& scannable_roots() { return scannable_roots_; }
  RootMap& non_scannable_roots() { return non_scannable_roots_; }

  // Drops `task` as the current task if it still is.
  void ClearCurrentTask(PCScanTask* task);
  // Forgets every registered root and the current task, and puts the
  // scheduler back to idle with the default limit: for tests, whose roots
  // outlive them.
  void ResetForTesting();

  PCScan();

 private:
  SRWLOCK task_lock_ = SRWLOCK_INIT;
  PCScanTask* current_task_ = nullptr;
  SRWLOCK roots_lock_ = SRWLOCK_INIT;
  RootMap scannable_roots_;
  RootMap non_scannable_roots_;
  bool scan_stacks_ = false;
  bool ignore_references_ = false;
  const char* process_name_ = nullptr;
  uint8_t vector_level_ = 0;
  ScanWriteProtector* write_protector_ = nullptr;
  StatsReporter* stats_reporter_ = nullptr;
};

// The scanner's thread, made on the first task posted to it.
class PCScanThread {
 public:
  static PCScanThread& Instance();

  // Replaces the pending task (releasing the replaced one) with `task`,
  // taking a reference, and wakes the thread.
  void PostTask(PCScanTask* task);

  PCScanThread() = default;

 public:
  // The thread's body: names itself "PCScan" and runs the loop forever.
  static DWORD WINAPI ThreadMainEntry(void* parameter);

 private:
  void Loop();

  SRWLOCK mutex_ = SRWLOCK_INIT;
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
  PCScanTask* pending_ = nullptr;
  int64_t delay_us_ = 0;
};

// The state bitmap word and bit position of the slot starting at `slot`.
std::atomic<uint64_t>* StateBitmapWordOf(uintptr_t slot, unsigned* shift);
// The two state bits of the slot starting at `slot`.
uint8_t ScanStateOf(uintptr_t slot);
// Clears the scanner's state bits of a bucketed slot (nothing for others).
void ClearScanState(uintptr_t slot);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STARSCAN_PCSCAN_H_
