/*
 * Collects the named nodes and ownership edges of one process. The creating calls build a
 * candidate node and pass it to AddDump, which keeps it, returns the node already under that name,
 * or falls back to the discard node. Callers get borrowed pointers, which later insertions leave
 * valid because the map holds nodes by unique_ptr. Edges join guids and are not checked against
 * the nodes.
 */
#include "base/trace_event/process_memory_dump.h"

#include <utility>

#include "base/strings/string_format.h"
#include "base/trace_event/dump_guid.h"
#include "base/trace_event/memory_dump_allowlist.h"

namespace base::trace_event {

namespace {

constexpr char kDiscardDumpName[] = "discarded";

std::string SharedGlobalDumpName(uint64_t guid) {
  // The cast matches %llx where uint64_t is a different type. There is no zero padding: guid 47
  // gives "global/2f".
  return FormatString("global/%llx", static_cast<unsigned long long>(guid));
}

}  // namespace

ProcessMemoryDump::ProcessMemoryDump(const RandomToken& process_token, int32_t level_of_detail)
    : process_token_(process_token), level_of_detail_(level_of_detail) {}

ProcessMemoryDump::~ProcessMemoryDump() = default;

uint64_t ProcessMemoryDump::GuidForName(std::string_view name) const {
  std::string text = process_token_.ToString();
  text += ':';
  text.append(name);
  return DumpGuidFromName(text);
}

AllocatorDump* ProcessMemoryDump::CreateDump(std::string_view name) {
  return AddDump(std::make_unique<AllocatorDump>(name, GuidForName(name), level_of_detail_));
}

AllocatorDump* ProcessMemoryDump::GetDump(std::string_view name) const {
  // The map's transparent comparator lets a string_view be searched for without building a string.
  auto it = dumps_.find(name);
  return it == dumps_.end() ? nullptr : it->second.get();
}

AllocatorDump* ProcessMemoryDump::CreateSharedGlobalDump(uint64_t guid) {
  AllocatorDump* existing = GetSharedGlobalDump(guid);
  if (existing && existing != discard_dump_.get()) {
    // Clears the weak bit alone; other flags stay.
    existing->set_flags(existing->flags() & ~AllocatorDump::kWeak);
    return existing;
  }
  return AddDump(std::make_unique<AllocatorDump>(SharedGlobalDumpName(guid), guid,
                                                 level_of_detail_));
}

AllocatorDump* ProcessMemoryDump::GetSharedGlobalDump(uint64_t guid) const {
  return GetDump(SharedGlobalDumpName(guid));
}

void ProcessMemoryDump::AddOwnershipEdge(uint64_t source, uint64_t target, int32_t importance) {
  // Edges are keyed by source: after 5 to 7, adding 5 to 9 changes nothing.
  ownership_edges_.try_emplace(source, MemoryDumpEdge{source, target, importance, 1});
}

AllocatorDump* ProcessMemoryDump::AddDump(std::unique_ptr<AllocatorDump> dump) {
  if (level_of_detail_ != 0 || IsDumpNameAllowlisted(dump->name())) {
    // The null placeholder is filled at once when the name is new. Otherwise the candidate is
    // destroyed on return and the earlier node is handed out.
    auto [it, inserted] = dumps_.try_emplace(dump->name(), nullptr);
    if (inserted) it->second = std::move(dump);
    return it->second.get();
  }
  return DiscardDump();
}

AllocatorDump* ProcessMemoryDump::DiscardDump() {
  // Held outside dumps_, so neither GetDump nor a walk over dumps() meets it.
  if (!discard_dump_) {
    discard_dump_ = std::make_unique<AllocatorDump>(kDiscardDumpName, GuidForName(kDiscardDumpName),
                                                    level_of_detail_);
  }
  return discard_dump_.get();
}

}  // namespace base::trace_event
