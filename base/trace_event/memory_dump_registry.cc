/*
 * Keeps a locked set of records, one for each pair of runner and source, and hands out snapshots
 * of it. Registering builds a record and inserts it; unregistering takes out the first record
 * found for the source and marks it disabled. Snapshots hold their own references, so a removed
 * record stays valid for its reader, who learns of the removal from the flag.
 */
#include "base/trace_event/memory_dump_registry.h"

#include <utility>

#include "base/lazy_instance.h"
#include "base/trace_event/memory_dump_allowlist.h"

namespace base::trace_event {

namespace {

// Constant initialization sets this before any dynamic initializer runs, so Instance() can be
// called from one.
constinit std::atomic<uintptr_t> g_registry_state{0};

}  // namespace

DumpSourceRecord::DumpSourceRecord(MemoryDumpSource* source, const char* name,
                                   SingleThreadTaskRunner* task_runner, uint8_t options,
                                   bool allowlisted)
    : source_(source),
      options_(options),
      name_(name),
      task_runner_(task_runner),
      allowlisted_(allowlisted) {}

DumpSourceRecord::~DumpSourceRecord() = default;

MemoryDumpRegistry* MemoryDumpRegistry::Instance() {
  return GetOrCreateLazyInstance<MemoryDumpRegistry>(g_registry_state,
                                                     [] { return new MemoryDumpRegistry; });
}

MemoryDumpRegistry::MemoryDumpRegistry() = default;

MemoryDumpRegistry::~MemoryDumpRegistry() = default;

// Name and options take no part, so the set treats records with equal runner and source as the
// same one.
bool MemoryDumpRegistry::RecordOrder::operator()(const RefPtr<DumpSourceRecord>& a,
                                                 const RefPtr<DumpSourceRecord>& b) const {
  if (a->task_runner() != b->task_runner()) return a->task_runner() > b->task_runner();
  return a->source() > b->source();
}

void MemoryDumpRegistry::RegisterProvider(MemoryDumpSource* source, const char* name,
                                          SingleThreadTaskRunner* task_runner) {
  const bool allowlisted = IsDumpProviderAllowlisted(name);
  RefPtr<DumpSourceRecord> record(new DumpSourceRecord(
      source, name, task_runner, DumpSourceRecord::kDefaultOptions, allowlisted));
  // The lookup and the allocation are done before locking. An equivalent record already in the set
  // stays, with its first name.
  AutoLock hold(lock_);
  records_.insert(std::move(record));
}

void MemoryDumpRegistry::UnregisterProvider(MemoryDumpSource* source) {
  Unregister(source, nullptr);
}

void MemoryDumpRegistry::UnregisterAndDeleteProvider(std::unique_ptr<MemoryDumpSource> source) {
  MemoryDumpSource* raw = source.get();
  Unregister(raw, std::move(source));
}

void MemoryDumpRegistry::Unregister(MemoryDumpSource* source,
                                    std::unique_ptr<MemoryDumpSource> owned) {
  {
    AutoLock hold(lock_);
    // The set is ordered by runner first and the runner is not known here, hence the linear scan.
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      DumpSourceRecord* record = it->get();
      if (record->source() != source) continue;
      // Ownership and the flag must be set before the erase, which may free the record.
      if (owned) record->owned_source_ = std::move(owned);
      record->disabled_.store(true, std::memory_order_release);
      records_.erase(it);
      return;
    }
  }
  // Never registered: a source handed over is deleted here, unlocked.
  owned.reset();
}

std::vector<RefPtr<DumpSourceRecord>> MemoryDumpRegistry::GetSourceRecords() const {
  AutoLock hold(lock_);
  return std::vector<RefPtr<DumpSourceRecord>>(records_.begin(), records_.end());
}

}  // namespace base::trace_event
