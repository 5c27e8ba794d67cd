// SharedMemoryTracker: the process's record of its mapped shared-memory
// views, reported to memory dumps as the source "SharedMemoryTracker".
//
//   SharedMemoryTracker::Instance()->IncrementMemoryUsage(mapping);  // mapped
//   SharedMemoryTracker::Instance()->DecrementMemoryUsage(mapping);  // unmapped
//
// Each view is kept by its address with its mapped size and its region's
// identity. A dump writes, per region, the node "shared_memory/<identity>"
// (32 upper-case hexadecimal digits) with the scalars "size" (the resident
// bytes when they can be counted, else the mapped size) and "virtual_size"
// (the mapped size), both in "bytes"; the shared global node whose guid is
// DumpGuidFromName of that name, with the same "size"; and an ownership
// edge of importance 0 from the first node to the second. Two views of one
// region give one node (the first view's).
//
// The process-wide tracker is made and registered on first use and never
// destroyed. Thread-safe: the tracker's lock guards its map, and is held
// while a dump is written. Forgetting a view that is not recorded stops the
// process.
#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstdint>
#include <map>

#include "base/random_token.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/trace_event/memory_dump_source.h"

namespace base {

class SharedRegionMapping;

class SharedMemoryTracker final : public trace_event::MemoryDumpSource {
 public:
  static constexpr char kDumpSourceName[] = "SharedMemoryTracker";

  struct Usage {
    uint64_t mapped_size;
    RandomToken guid;
  };

  static SharedMemoryTracker* Instance();

  // A tracker of its own, not registered (tests); the process uses
  // Instance().
  SharedMemoryTracker();
  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;
  ~SharedMemoryTracker() override;

  // Records the mapping's view; an address recorded already keeps its entry.
  void IncrementMemoryUsage(const SharedRegionMapping& mapping);
  // Forgets the view; one not recorded stops the process.
  void DecrementMemoryUsage(const SharedRegionMapping& mapping);

  // Writes the views into `dump` (`args` is not read); true.
  bool DumpInto(const trace_event::MemoryDumpArgs& args,
                trace_event::ProcessMemoryDump* dump) override;

  // A copy of the record, in address order.
  std::map<uintptr_t, Usage> GetUsagesForTesting() const;

 private:
  std::map<uintptr_t, Usage> usages_ GUARDED_BY(lock_);
  mutable Lock lock_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
