/*
 * Keeps a map from view address to size and region identity, and turns it into dump nodes on
 * request. Recording, forgetting and dumping all take the same lock. Since a dump holds it
 * throughout, forgetting a view waits for a running dump, so a caller that forgets before
 * unmapping keeps the address mapped while its pages are counted.
 */
#include "base/memory/shared_memory_tracker.h"

#include <atomic>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/lazy_instance.h"
#include "base/memory/shared_region_mapping.h"
#include "base/trace_event/allocator_dump.h"
#include "base/trace_event/dump_guid.h"
#include "base/trace_event/memory_dump_registry.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/trace_event/resident_bytes.h"

namespace base {

namespace {

// Constant-initialized, so Instance() can be called even during static initialization.
constinit std::atomic<uintptr_t> g_tracker_state{0};

}  // namespace

SharedMemoryTracker* SharedMemoryTracker::Instance() {
  return GetOrCreateLazyInstance<SharedMemoryTracker>(g_tracker_state, [] {
    auto* tracker = new SharedMemoryTracker;
    trace_event::MemoryDumpRegistry::Instance()->RegisterProvider(tracker, kDumpSourceName,
                                                                  nullptr);
    return tracker;
  });
}

SharedMemoryTracker::SharedMemoryTracker() = default;

SharedMemoryTracker::~SharedMemoryTracker() = default;

void SharedMemoryTracker::IncrementMemoryUsage(const SharedRegionMapping& mapping) {
  AutoLock hold(lock_);
  // Repeats are not counted: an address recorded twice is removed by one forget, and a second
  // forget fails the CHECK.
  usages_.try_emplace(reinterpret_cast<uintptr_t>(mapping.raw_memory()),
                      Usage{mapping.mapped_size(), mapping.guid()});
}

void SharedMemoryTracker::DecrementMemoryUsage(const SharedRegionMapping& mapping) {
  AutoLock hold(lock_);
  auto it = usages_.find(reinterpret_cast<uintptr_t>(mapping.raw_memory()));
  CHECK(it != usages_.end());
  usages_.erase(it);
}

bool SharedMemoryTracker::DumpInto(const trace_event::MemoryDumpArgs& /*args*/,
                                   trace_event::ProcessMemoryDump* dump) {
  AutoLock hold(lock_);
  for (const auto& [address, usage] : usages_) {
    const std::string name = "shared_memory/" + usage.guid.ToString();
    // Views come in address order, so with views of 4096 and then 8192 bytes of one region, only
    // the 4096 is reported.
    if (dump->GetDump(name)) continue;

    const std::optional<uint64_t> resident = trace_event::CountResidentBytesInSharedMemory(
        reinterpret_cast<const void*>(address), usage.mapped_size);
    // A successful count of 0 is kept as 0; only a missing count falls back to the mapped size.
    const uint64_t size = resident.value_or(usage.mapped_size);

    trace_event::AllocatorDump* local = dump->CreateDump(name);
    local->AddScalar("size", "bytes", size);
    local->AddScalar("virtual_size", "bytes", usage.mapped_size);

    // The guid comes from the region's name, so it does not depend on where the view is mapped.
    trace_event::AllocatorDump* global =
        dump->CreateSharedGlobalDump(trace_event::DumpGuidFromName(name));
    global->AddScalar("size", "bytes", size);

    dump->AddOwnershipEdge(local->guid(), global->guid(), 0);
  }
  return true;
}

std::map<uintptr_t, SharedMemoryTracker::Usage> SharedMemoryTracker::GetUsagesForTesting() const {
  AutoLock hold(lock_);
  return usages_;
}

}  // namespace base
