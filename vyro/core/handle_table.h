// HandleTable: the host's VyroHandle values and the dispatchers behind them.
//
// Handles are handed out in increasing order from 1 and never reused; 0 is
// never valid. A handle attached to a message in transit is busy: it can
// still be looked up and used, but not removed, until its transit completes
// (the handle leaves the table) or is cancelled (it is idle again). A
// one-entry cache answers repeated lookups of one handle without hashing.
//
// Every operation but DumpInto expects the caller to hold GetLock(); Core
// takes it around each call and never across a dispatcher operation other
// than GetType and the transit steps, which therefore must not call back
// into the table. DumpInto takes the lock itself: it may run on any thread,
// reporting how many open handles of each kind the process holds.
#ifndef VYRO_CORE_HANDLE_TABLE_H_
#define VYRO_CORE_HANDLE_TABLE_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/trace_event/memory_dump_source.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class HandleTable : public base::trace_event::MemoryDumpSource {
 public:
  HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable() override;

  base::Lock& GetLock() LOCK_RETURNED(lock_) { return lock_; }

  // The new handle of `dispatcher`; 0 when the table is full (the reference
  // is dropped).
  VyroHandle AddDispatcher(base::RefPtr<Dispatcher> dispatcher)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Gives each record that has a dispatcher the next handle, written to
  // `handles` at the record's index (0 for a record without one). False,
  // adding nothing, when the table cannot take them all.
  bool AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                 VyroHandle* handles) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // The dispatcher of `handle`, busy or not, or null.
  base::RefPtr<Dispatcher> GetDispatcher(VyroHandle handle) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Removes an idle handle, handing over its dispatcher: 0, or 3 when it is
  // not in the table, or 16 when it is busy (it stays).
  VyroResult GetAndRemoveDispatcher(VyroHandle handle, base::RefPtr<Dispatcher>* dispatcher)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Marks each of `handles` busy and appends its record to `dispatchers`,
  // asking each dispatcher to begin its transit: 0, 3 (a handle not in the
  // table) or 16 (busy, listed twice, or refused by its dispatcher). A
  // failure returns at once, leaving the records appended so far busy: the
  // caller cancels them before it lets go of the lock.
  VyroResult BeginTransit(const VyroHandle* handles, uint64_t count,
                          std::vector<DispatcherInTransit>* dispatchers)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // The message carrying them was built: the handles leave the table and
  // their dispatchers finish as closed objects.
  void CompleteTransitAndClose(const std::vector<DispatcherInTransit>& dispatchers)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // The message was not built: the handles are idle again and their
  // dispatchers back in normal use.
  void CancelTransit(const std::vector<DispatcherInTransit>& dispatchers)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // MemoryDumpSource: one dump "vyro/<kind>" per kind with the scalar
  // "object_count" of its open handles.
  bool DumpInto(const base::trace_event::MemoryDumpArgs& args,
                base::trace_event::ProcessMemoryDump* dump) override LOCKS_EXCLUDED(lock_);

  // The name a kind has in dumps: "message_pipe", "data_pipe_producer", ...;
  // "unknown" for kUnknown and for values that name no kind.
  static const char* DispatcherTypeName(DispatcherType type);

 private:
  struct Entry {
    base::RefPtr<Dispatcher> dispatcher;
    bool busy = false;
  };

  // The entry of `handle`, made the cached one; null when absent.
  Entry* LookUpCached(VyroHandle handle) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Removes `handle` when its busy flag is the opposite of `require_idle`
  // (idle when true, busy when false): 5 when absent; otherwise busy x 16,
  // whether it removed the entry or left it because the flag differed.
  VyroResult RemoveEntry(VyroHandle handle, bool require_idle,
                         base::RefPtr<Dispatcher>* dispatcher) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  std::unordered_map<VyroHandle, Entry> entries_ GUARDED_BY(lock_);
  base::RefPtr<Dispatcher> cached_dispatcher_ GUARDED_BY(lock_);
  VyroHandle cached_handle_ GUARDED_BY(lock_) = 0;
  base::Lock lock_;
  VyroHandle next_available_handle_ GUARDED_BY(lock_) = 1;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_HANDLE_TABLE_H_
