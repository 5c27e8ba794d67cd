/*
 * Maps handle values to dispatchers and takes them through a transit. Both add methods draw values
 * from one counter and fill entries_; a lookup tries the one-entry cache, then the map through
 * LookUpCached, which refills the cache. BeginTransit marks entries busy and collects records, and
 * the caller passes those same records on to either CompleteTransitAndClose or CancelTransit.
 * Entries are erased only in RemoveEntry, which also empties a matching cache, so a cached value
 * stands for an entry still in the map.
 */
#include "vyro/core/handle_table.h"

#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/trace_event/allocator_dump.h"
#include "base/trace_event/process_memory_dump.h"

namespace vyro::core {

HandleTable::HandleTable() { entries_.max_load_factor(1.0f); }

HandleTable::~HandleTable() = default;

VyroHandle HandleTable::AddDispatcher(base::RefPtr<Dispatcher> dispatcher) {
  if (next_available_handle_ == 0) return 0;  // `dispatcher` is dropped
  // Handing out 2^64 - 1 wraps the counter to 0, which the check above then reads as full for
  // good, so no value is given twice.
  const VyroHandle handle = next_available_handle_++;
  entries_.emplace(handle, Entry{std::move(dispatcher), false});
  return handle;
}

bool HandleTable::AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                            VyroHandle* handles) {
  if (next_available_handle_ == 0) return false;
  // The values still to give: from the next one up to 2^64 - 1, after which
  // the counter reads 0 (full).
  const uint64_t last_room = std::numeric_limits<uint64_t>::max() - next_available_handle_;
  // The next value itself is free too, so last_room is one less than the number left. With the
  // counter at 2^64 - 2 it is 1: two records pass and three do not. An empty list is tested first
  // because 0 - 1 would wrap. Records without a dispatcher count as well, although they use no
  // value.
  if (!dispatchers.empty() && dispatchers.size() - 1 > last_room) return false;
  for (size_t i = 0; i < dispatchers.size(); ++i) {
    if (!dispatchers[i].dispatcher) {
      handles[i] = 0;
      continue;
    }
    const VyroHandle handle = next_available_handle_++;
    entries_.emplace(handle, Entry{dispatchers[i].dispatcher, false});
    handles[i] = handle;
  }
  return true;
}

HandleTable::Entry* HandleTable::LookUpCached(VyroHandle handle) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  if (cached_handle_ != handle) {
    cached_handle_ = handle;
    // The cache holds a reference of its own, so it must be dropped when the handle is removed.
    cached_dispatcher_ = it->second.dispatcher;
  }
  return &it->second;
}

base::RefPtr<Dispatcher> HandleTable::GetDispatcher(VyroHandle handle) {
  // A cached_handle_ of 0 means an empty cache, so a lookup of 0 goes on to the map and finds
  // nothing.
  if (cached_handle_ != 0 && handle == cached_handle_) return cached_dispatcher_;
  Entry* entry = LookUpCached(handle);
  return entry ? entry->dispatcher : nullptr;
}

VyroResult HandleTable::RemoveEntry(VyroHandle handle, bool require_idle,
                                    base::RefPtr<Dispatcher>* dispatcher) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return kVyroResultNotFound;
  const bool busy = it->second.busy;
  const VyroResult result = busy ? kVyroResultBusy : kVyroResultOk;
  // Equal flags mean the entry is in the wrong state for this caller, and it stays. Busy with
  // require_idle true gives kVyroResultBusy; idle with require_idle false gives kVyroResultOk
  // although nothing was removed.
  if (busy == require_idle) return result;
  if (dispatcher) *dispatcher = std::move(it->second.dispatcher);
  // Without this, GetDispatcher would go on answering for the removed handle from the cache.
  if (cached_handle_ == handle) {
    cached_handle_ = 0;
    cached_dispatcher_ = nullptr;
  }
  entries_.erase(it);
  return result;
}

VyroResult HandleTable::GetAndRemoveDispatcher(VyroHandle handle,
                                               base::RefPtr<Dispatcher>* dispatcher) {
  const VyroResult result = RemoveEntry(handle, /*require_idle=*/true, dispatcher);
  if (result == kVyroResultNotFound) return kVyroResultInvalidArgument;
  if (result == kVyroResultBusy) return kVyroResultBusy;
  return kVyroResultOk;
}

VyroResult HandleTable::BeginTransit(const VyroHandle* handles, uint64_t count,
                                     std::vector<DispatcherInTransit>* dispatchers) {
  dispatchers->reserve(dispatchers->size() + count);
  for (uint64_t i = 0; i < count; ++i) {
    Entry* entry = LookUpCached(handles[i]);
    if (!entry) return kVyroResultInvalidArgument;
    // This also catches a handle listed twice: for {5, 5} the first round marks 5 busy and appends
    // its record, and the second returns here.
    if (entry->busy) return kVyroResultBusy;
    DispatcherInTransit record(entry->dispatcher, handles[i]);
    if (!record.dispatcher->BeginTransit()) return kVyroResultBusy;
    // Set only once the dispatcher has agreed, and followed at once by the append, so each entry
    // marked here has a record through which it can be cancelled. A refusing dispatcher gets
    // neither.
    entry->busy = true;
    dispatchers->push_back(std::move(record));
  }
  return kVyroResultOk;
}

void HandleTable::CompleteTransitAndClose(const std::vector<DispatcherInTransit>& dispatchers) {
  for (const DispatcherInTransit& record : dispatchers) {
    // The entries were marked busy by BeginTransit, hence require_idle false. The record's own
    // reference keeps the dispatcher alive for the call below.
    RemoveEntry(record.local_handle, /*require_idle=*/false, nullptr);
    record.dispatcher->CompleteTransitAndClose();
  }
}

void HandleTable::CancelTransit(const std::vector<DispatcherInTransit>& dispatchers) {
  for (const DispatcherInTransit& record : dispatchers) {
    auto it = entries_.find(record.local_handle);
    if (it != entries_.end()) it->second.busy = false;
    record.dispatcher->CancelTransit();
  }
}

// static
const char* HandleTable::DispatcherTypeName(DispatcherType type) {
  switch (type) {
    case DispatcherType::kUnknown:
      return "unknown";
    case DispatcherType::kMessagePipe:
      return "message_pipe";
    case DispatcherType::kDataPipeProducer:
      return "data_pipe_producer";
    case DispatcherType::kDataPipeConsumer:
      return "data_pipe_consumer";
    case DispatcherType::kSharedBuffer:
      return "shared_buffer";
    case DispatcherType::kWatcher:
      return "watcher";
    case DispatcherType::kInvitation:
      return "invitation";
    case DispatcherType::kPlatformHandle:
      return "platform_handle";
  }
  base::TriggerNotReached();
  return "unknown";
}

bool HandleTable::DumpInto(const base::trace_event::MemoryDumpArgs&,
                           base::trace_event::ProcessMemoryDump* dump) {
  std::map<int32_t, uint64_t> counts;
  for (DispatcherType type :
       {DispatcherType::kMessagePipe, DispatcherType::kDataPipeProducer,
        DispatcherType::kDataPipeConsumer, DispatcherType::kSharedBuffer,
        DispatcherType::kWatcher, DispatcherType::kPlatformHandle, DispatcherType::kInvitation}) {
    // Starting at zero gives these kinds a dump even with no open handle. kUnknown is left out, so
    // it shows up only when an entry has it.
    counts[static_cast<int32_t>(type)] = 0;
  }
  {
    // Only the counting needs the lock; the dumps are built from the counts after it is released.
    base::AutoLock hold(lock_);
    for (const auto& [handle, entry] : entries_) {
      ++counts[static_cast<int32_t>(entry.dispatcher->GetType())];
    }
  }
  for (const auto& [type, count] : counts) {
    const std::string name =
        std::string("vyro/") + DispatcherTypeName(static_cast<DispatcherType>(type));
    dump->CreateDump(name)->AddScalar("object_count", "objects", count);
  }
  return true;
}

}  // namespace vyro::core
