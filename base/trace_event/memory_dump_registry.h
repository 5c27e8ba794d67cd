// MemoryDumpRegistry: the process's list of memory-dump sources.
//
//   MemoryDumpRegistry::Instance()->RegisterProvider(&tracker, "SharedMemoryTracker",
//                                                    nullptr);
//   ...
//   MemoryDumpRegistry::Instance()->UnregisterProvider(&tracker);
//
// Each registration is a reference-counted DumpSourceRecord: the source, its
// name (a static text the source keeps alive), the task runner it wants to
// be called on (null: any thread) and whether its name is allowlisted for
// dumps at the restricted level. Records are kept in a set ordered by task
// runner, then source, both descending; a source registered twice with the
// same runner is kept once. Whoever takes a dump (nothing in this library
// does) takes a snapshot of the records and calls each source that is not
// disabled.
//
// Unregistering forgets the source; UnregisterAndDeleteProvider also hands
// it over for deletion: the record owns it from then on and deletes it when
// the last holder of the record lets go (at once, under the registry's lock,
// when the set held the last reference), so a source's destructor must not
// call back into the registry. A source never registered is deleted at once,
// outside the lock.
//
// The process-wide registry is made on first use and never destroyed. All
// operations are thread-safe; the registry's lock guards the set, and the
// records' counts are atomic.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_REGISTRY_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/trace_event/memory_dump_source.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::trace_event {

class DumpSourceRecord : public RefCountedThreadSafe<DumpSourceRecord> {
 public:
  // The options of every registration made here.
  static constexpr uint8_t kDefaultOptions = 1;

  DumpSourceRecord(MemoryDumpSource* source, const char* name,
                   SingleThreadTaskRunner* task_runner, uint8_t options, bool allowlisted);
  DumpSourceRecord(const DumpSourceRecord&) = delete;
  DumpSourceRecord& operator=(const DumpSourceRecord&) = delete;

  MemoryDumpSource* source() const { return source_.get(); }
  const char* name() const { return name_; }
  SingleThreadTaskRunner* task_runner() const { return task_runner_.get(); }
  uint8_t options() const { return options_; }
  bool allowlisted() const { return allowlisted_; }
  bool disabled() const { return disabled_.load(std::memory_order_acquire); }
  bool owns_source() const { return owned_source_ != nullptr; }

 private:
  friend struct DefaultRefCountedTraits<DumpSourceRecord>;
  friend class MemoryDumpRegistry;

  // Destruction drops the runner, then the source pointer, then deletes an
  // owned source: the reverse of the members' order.
  ~DumpSourceRecord();

  std::unique_ptr<MemoryDumpSource> owned_source_;
  GuardedPtr<MemoryDumpSource> source_;
  uint8_t options_;
  const char* name_;
  // Kept, not counted: nothing in this library registers with a runner yet.
  GuardedPtr<SingleThreadTaskRunner> task_runner_;
  bool allowlisted_;
  std::atomic<bool> disabled_{false};
};

class MemoryDumpRegistry {
 public:
  static MemoryDumpRegistry* Instance();

  // A registry of its own (tests); the process uses Instance().
  MemoryDumpRegistry();
  MemoryDumpRegistry(const MemoryDumpRegistry&) = delete;
  MemoryDumpRegistry& operator=(const MemoryDumpRegistry&) = delete;
  ~MemoryDumpRegistry();

  // `name` must outlive the registration; `task_runner` may be null.
  void RegisterProvider(MemoryDumpSource* source, const char* name,
                        SingleThreadTaskRunner* task_runner);
  // Forgets `source`; the caller keeps it.
  void UnregisterProvider(MemoryDumpSource* source);
  // Forgets `source` and deletes it (see the header comment for when).
  void UnregisterAndDeleteProvider(std::unique_ptr<MemoryDumpSource> source);

  // The records in set order.
  std::vector<RefPtr<DumpSourceRecord>> GetSourceRecords() const;

 private:
  struct RecordOrder {
    bool operator()(const RefPtr<DumpSourceRecord>& a, const RefPtr<DumpSourceRecord>& b) const;
  };

  void Unregister(MemoryDumpSource* source, std::unique_ptr<MemoryDumpSource> owned);

  std::set<RefPtr<DumpSourceRecord>, RecordOrder> records_ GUARDED_BY(lock_);
  mutable Lock lock_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_REGISTRY_H_
