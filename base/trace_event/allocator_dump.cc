/*
 * Keeps a node's identity from construction and collects its scalars; each entry is built locally,
 * then moved onto the end of the list, which preserves call order.
 */
#include "base/trace_event/allocator_dump.h"

namespace base::trace_event {

AllocatorDump::AllocatorDump(std::string_view name, uint64_t guid, int32_t level_of_detail)
    : name_(name), guid_(guid), level_of_detail_(level_of_detail) {}

AllocatorDump::~AllocatorDump() = default;

void AllocatorDump::AddScalar(std::string_view name, std::string_view units, uint64_t value) {
  AllocatorDumpEntry entry;
  entry.name.assign(name);
  entry.units.assign(units);
  entry.type = AllocatorDumpEntry::kUint64;
  entry.value = value;
  entries_.push_back(std::move(entry));
}

}  // namespace base::trace_event
