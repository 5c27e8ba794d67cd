/*
 * Quarantines freed slots of mode 2 roots and starts the scans that deal with them. A free changes
 * the slot's state bits and adds its size to the scheduler's count; past the limit it calls
 * StartScan, which raises the epoch, creates a task and hands it to the scanner thread, the
 * calling thread or joining threads. Tasks are reference counted, with current_task_ and the
 * thread's pending_ each holding a reference. The scheduler is a constant-initialised global,
 * while the PCScan object and its thread are built once, on first use.
 */
#include "base/allocator/starscan/pcscan.h"

#include <cstring>
#include <new>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_base/allocator_log_message.h"
#include "base/allocator/allocator_base/thread_name_hook.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/allocator/slot_span.h"
#include "base/allocator/starscan/pcscan_task.h"
#include "base/allocator/starscan/scan_loop.h"

namespace base::allocator {

namespace {

constinit PCScanScheduler g_scheduler;

constinit INIT_ONCE g_pcscan_once = INIT_ONCE_STATIC_INIT;
alignas(PCScan) constinit unsigned char g_pcscan_storage[sizeof(PCScan)] = {};

BOOL CALLBACK CreatePCScan(INIT_ONCE*, void*, void** context) {
  *context = new (g_pcscan_storage) PCScan();
  return TRUE;
}

constinit INIT_ONCE g_thread_once = INIT_ONCE_STATIC_INIT;
alignas(PCScanThread) constinit unsigned char g_thread_storage[sizeof(PCScanThread)] = {};

BOOL CALLBACK CreatePCScanThread(INIT_ONCE*, void*, void** context) {
  PCScanThread* const thread = new (g_thread_storage) PCScanThread();
  *context = thread;
  // The new thread receives the object as its parameter, so it need not call Instance(), which
  // would wait for this callback to return.
  HANDLE handle = ::CreateThread(nullptr, 0, &PCScanThread::ThreadMainEntry, thread, 0, nullptr);
  if (!handle) {
    AllocatorLogMessage(__FILE__, __LINE__, kAllocatorLogFatal).stream()
        << "thread constructor failed";
  }
  // Detached: the thread runs until the process ends.
  ::CloseHandle(handle);
  return TRUE;
}

bool IsNormalBucketSlot(uintptr_t slot) {
  return ReservationOffsetEntry(slot) == kOffsetTagNormalBuckets;
}

}  // namespace

PCScanScheduler& GetPCScanScheduler() { return g_scheduler; }

uint64_t ScanSchedulingBackend::OnScanStarted() {
  scheduler_->epoch.fetch_add(1, std::memory_order_acq_rel);
  return scheduler_->quarantine_size.exchange(0, std::memory_order_acq_rel);
}

void ScanSchedulingBackend::OnScanFinished(uint64_t survived_bytes, int64_t, uint64_t heap_size) {
  // fetch_add returns the count before the addition, so size is the survivors plus what was freed
  // since the scan started.
  const uint64_t size =
      scheduler_->quarantine_size.fetch_add(survived_bytes, std::memory_order_acq_rel) +
      survived_bytes;
  if (size > scheduler_->quarantine_limit.load(std::memory_order_relaxed)) {
    // Asked again, and the answer not used: the next free over the limit
    // starts the next scan.
    (void)ShouldStartScan();
  }
  // A heap of 100,000,000 bytes gives a limit of 10,000,000; one of 5,000,000 gives 500,000, below
  // the floor, so the limit is 1,048,576.
  const uint64_t tenth = static_cast<uint64_t>(static_cast<double>(heap_size) * 0.1);
  scheduler_->quarantine_limit.store(
      tenth >= PCScanScheduler::kDefaultQuarantineLimit + 1 ? tenth
                                                             : PCScanScheduler::kDefaultQuarantineLimit,
      std::memory_order_relaxed);
}

PCScan::PCScan() : vector_level_(ScanVectorLevel()) {}

PCScan& PCScan::Instance() {
  void* instance = nullptr;
  ::InitOnceExecuteOnce(&g_pcscan_once, &CreatePCScan, nullptr, &instance);
  return *static_cast<PCScan*>(instance);
}

void PCScan::StartScan(InvocationMode mode) {
  PCScanScheduler& scheduler = g_scheduler;
  uint8_t idle = PCScanScheduler::kIdle;
  // When several threads pass the limit together, one moves the state from idle to scheduled and
  // the others return without a scan of their own.
  if (!scheduler.scan_state.compare_exchange_strong(idle, PCScanScheduler::kScheduled,
                                                     std::memory_order_acq_rel)) {
    return;
  }
  const uint64_t quarantine_size = scheduler.backend_pointer->OnScanStarted();
  // OnScanStarted has just raised the epoch, so the slots to scan carry the previous one. If it
  // went from 4 to 5, the task gets 4, whose slots are marked 0b01, while new frees are marked
  // 0b10.
  const uint64_t epoch = scheduler.epoch.load(std::memory_order_acquire) - 1;
  PCScan& pcscan = Instance();
  PCScanTask* const task = PCScanTask::Create(pcscan, scheduler, epoch, quarantine_size);
  PCScanTask* previous = nullptr;
  ::AcquireSRWLockExclusive(&pcscan.task_lock_);
  previous = pcscan.current_task_;
  // This reference belongs to current_task_; the function's own is dropped at its end. The
  // replaced task is released only after the unlock.
  task->AddRef();
  pcscan.current_task_ = task;
  ::ReleaseSRWLockExclusive(&pcscan.task_lock_);
  if (previous) previous->Release();

  if (mode == kNonBlocking) {
    PCScanThread::Instance().PostTask(task);
  } else if (mode == kScheduleOnly) {
    // Nothing runs the task here. current_task_ keeps it alive for threads that arrive through
    // JoinCurrentScan, which the allocator hooks call only once joinable is 1.
    scheduler.scan_state.store(PCScanScheduler::kScanning, std::memory_order_release);
    if (scheduler.join_enabled) scheduler.joinable.store(1, std::memory_order_release);
  } else {
    task->RunFromScanner();
  }
  task->Release();
}

void PCScan::JoinCurrentScan() {
  PCScan& pcscan = Instance();
  ::AcquireSRWLockExclusive(&pcscan.task_lock_);
  PCScanTask* const task = pcscan.current_task_;
  // Taken under the lock: after the unlock another thread may clear current_task_ and drop the
  // reference that kept the task alive.
  if (task) task->AddRef();
  ::ReleaseSRWLockExclusive(&pcscan.task_lock_);
  if (!task) return;
  task->RunFromMutator();
  task->Release();
}

void PCScan::ClearCurrentTask(PCScanTask* task) {
  bool was_current = false;
  ::AcquireSRWLockExclusive(&task_lock_);
  // A later scan may have installed its own task already; that one and its reference are then left
  // alone.
  if (current_task_ == task) {
    current_task_ = nullptr;
    was_current = true;
  }
  ::ReleaseSRWLockExclusive(&task_lock_);
  if (was_current) task->Release();
}

void PCScan::AddSuperPage(AllocatorRoot* root, uintptr_t super_page) {
  if (root->quarantine_mode() == 0) return;
  // Touches the super page's metadata page before the roots lock is taken.
  (void)*reinterpret_cast<volatile uint8_t*>(MetadataOf(super_page));
  PCScan& pcscan = Instance();
  ::AcquireSRWLockExclusive(&pcscan.roots_lock_);
  RootMap& map = root->scan_mode() == 1 ? pcscan.scannable_roots_ : pcscan.non_scannable_roots_;
  map[root].push_back(super_page);
  ::ReleaseSRWLockExclusive(&pcscan.roots_lock_);
}

void PCScan::ResetForTesting() {
  ::AcquireSRWLockExclusive(&task_lock_);
  PCScanTask* const task = current_task_;
  current_task_ = nullptr;
  ::ReleaseSRWLockExclusive(&task_lock_);
  if (task) task->Release();
  // A task left for joining threads never finished and kept the table.
  if (g_regular_pool_base != kNoPoolBase) DecommitCardTable();
  ::AcquireSRWLockExclusive(&roots_lock_);
  scannable_roots_.clear();
  non_scannable_roots_.clear();
  ::ReleaseSRWLockExclusive(&roots_lock_);
  // The epoch, the join and clear-at-free switches and the options set on this object keep their
  // values.
  g_scheduler.quarantine_size.store(0);
  g_scheduler.quarantine_limit.store(PCScanScheduler::kDefaultQuarantineLimit);
  g_scheduler.scan_state.store(PCScanScheduler::kIdle);
  g_scheduler.joinable.store(0);
}

PCScanThread& PCScanThread::Instance() {
  void* instance = nullptr;
  ::InitOnceExecuteOnce(&g_thread_once, &CreatePCScanThread, nullptr, &instance);
  return *static_cast<PCScanThread*>(instance);
}

void PCScanThread::PostTask(PCScanTask* task) {
  // This reference is for pending_; Loop takes it over and releases it after the run. There is one
  // pending place, not a queue.
  task->AddRef();
  ::AcquireSRWLockExclusive(&mutex_);
  PCScanTask* const replaced = pending_;
  pending_ = task;
  delay_us_ = 0;
  ::WakeConditionVariable(&condition_);
  ::ReleaseSRWLockExclusive(&mutex_);
  if (replaced) replaced->Release();
}

DWORD WINAPI PCScanThread::ThreadMainEntry(void* parameter) {
  SetAllocatorThreadName("PCScan");
  static_cast<PCScanThread*>(parameter)->Loop();
  return 0;
}

void PCScanThread::Loop() {
  for (;;) {
    ::AcquireSRWLockExclusive(&mutex_);
    while (!pending_) {
      if (delay_us_ == 0) {
        ::SleepConditionVariableSRW(&condition_, &mutex_, INFINITE, 0);
        continue;
      }
      // Rounded up so that a short delay still waits: 1 microsecond gives 1 ms, and 1500 give 2
      // ms.
      const int64_t milliseconds = (delay_us_ + 999) / 1000;
      ::SleepConditionVariableSRW(&condition_, &mutex_,
                                  milliseconds >= INFINITE ? INFINITE - 1
                                                           : static_cast<DWORD>(milliseconds),
                                  0);
      if (pending_) break;
      delay_us_ = g_scheduler.backend_pointer->NextScanDelay();
      if (delay_us_ == 0) break;
    }
    PCScanTask* const task = pending_;
    pending_ = nullptr;
    delay_us_ = 0;
    ::ReleaseSRWLockExclusive(&mutex_);
    if (task) {
      task->RunFromScanner();
      task->Release();
    } else {
      // The mutex must be free here, because StartScan posts its task back to this thread through
      // PostTask, which locks it. The next turn of the loop picks the task up.
      PCScan::StartScan(PCScan::kNonBlocking);
    }
  }
}

// Each 64-bit word holds 32 two-bit states. For offset 0x10230 the word index is 0x10230 >> 9 =
// 129; the granule within it is 0x1023 & 31 = 3, so the shift is 6.
std::atomic<uint64_t>* StateBitmapWordOf(uintptr_t slot, unsigned* shift) {
  const uintptr_t super_page = SuperPageOf(slot);
  const uintptr_t offset = slot - super_page;
  *shift = static_cast<unsigned>(((offset >> 4) & 31) * 2);
  return reinterpret_cast<std::atomic<uint64_t>*>(super_page + kFirstSpanOffset) + (offset >> 9);
}

uint8_t ScanStateOf(uintptr_t slot) {
  unsigned shift = 0;
  const std::atomic<uint64_t>* word = StateBitmapWordOf(slot, &shift);
  return static_cast<uint8_t>((word->load(std::memory_order_relaxed) >> shift) & 3);
}

void ClearScanState(uintptr_t slot) {
  if (!IsNormalBucketSlot(slot)) return;
  unsigned shift = 0;
  StateBitmapWordOf(slot, &shift)->fetch_and(~(uint64_t{3} << shift), std::memory_order_relaxed);
}

void AllocatorRoot::EnableScanQuarantine(bool scannable) {
  SpinBlockLockScope hold(lock_);
  // The root must have no super pages yet: the state bitmap is committed as each one is added in
  // AddSuperPageForScan, so an earlier one would lack it.
  if (quarantine_mode_ != 1 || first_extent_ != nullptr) __builtin_trap();
  quarantine_mode_ = 2;
  scan_mode_ = scannable ? 1 : 0;
}

// The root's hooks in quarantine mode 2.

void JoinScanIfRequested(AllocatorRoot*) {
  if (g_scheduler.joinable.load(std::memory_order_relaxed) == 1) PCScan::JoinCurrentScan();
}

void MarkSlotAllocatedForScan(AllocatorRoot*, uintptr_t slot) {
  if (!IsNormalBucketSlot(slot)) return;
  unsigned shift = 0;
  StateBitmapWordOf(slot, &shift)->fetch_or(uint64_t{3} << shift, std::memory_order_relaxed);
}

void AddSuperPageForScan(AllocatorRoot* root, uintptr_t super_page) {
  // Committed before the super page is registered, so that a scan finding it in the root maps can
  // read its bitmap.
  CommitPagesOrDie(reinterpret_cast<void*>(super_page + kFirstSpanOffset), kStateBitmapBytes,
                   kPageReadWrite);
  PCScan::AddSuperPage(root, super_page);
}

bool QuarantineInsteadOfFree(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span) {
  JoinScanIfRequested(root);
  // Only normal bucket slots have state bits; false tells the caller that the slot was not
  // quarantined.
  if (!IsNormalBucketSlot(slot)) return false;
  const uint32_t slot_size = span->bucket->slot_size;
  if (g_scheduler.clear_at_free) {
    // Cleared before the state bits change, since a quarantined slot may be swept and reused. The
    // root's extras are left out of the count.
    const size_t bytes = (span->stores_raw_size() ? span->raw_size() : slot_size) - root->extras();
    std::memset(reinterpret_cast<void*>(slot), 0, bytes);
  }
  unsigned shift = 0;
  std::atomic<uint64_t>* const word = StateBitmapWordOf(slot, &shift);
  // Even epochs keep 0b01, odd ones 0b10.
  const uint64_t cleared = (g_scheduler.epoch.load(std::memory_order_acquire) & 1) ? 1 : 2;
  // Atomic because the word is shared with neighbouring slots. In epoch 5 cleared is 0b01, so 0b11
  // becomes 0b10.
  word->fetch_and(~(cleared << shift), std::memory_order_relaxed);
  const uint64_t size =
      g_scheduler.quarantine_size.fetch_add(slot_size, std::memory_order_relaxed) + slot_size;
  // The idle test only spares a needless call; StartScan's compare-exchange decides which thread
  // starts the scan.
  if (size > g_scheduler.quarantine_limit.load(std::memory_order_relaxed) &&
      g_scheduler.backend_pointer->ShouldStartScan() &&
      g_scheduler.scan_state.load(std::memory_order_acquire) == PCScanScheduler::kIdle) {
    PCScan::StartScan(PCScan::kNonBlocking);
  }
  return true;
}

}  // namespace base::allocator
