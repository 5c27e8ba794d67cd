// ProcessMemoryDump: the memory dump of one process, which dump sources
// write their nodes into.
//
//   ProcessMemoryDump dump(process_token, /*level_of_detail=*/0);
//   AllocatorDump* local = dump.CreateDump("shared_memory/0A1B...");
//   AllocatorDump* global = dump.CreateSharedGlobalDump(guid);
//   dump.AddOwnershipEdge(local->guid(), global->guid(), 0);
//
// Nodes are kept by name. A local node's guid is DumpGuidFromName of the
// process token (32 upper-case hexadecimal digits), ":" and the name, so the
// same name gives different guids in different processes; a shared global
// node ("global/" and its guid in lower-case hexadecimal) carries the guid
// it was made for, which several processes may share. An ownership edge
// says that a source node's memory is accounted to a target node; the first
// edge from a source stays.
//
// At the restricted level of detail (0) a name outside the allowlist
// (memory_dump_allowlist.h) is not kept: such calls all return one discard
// node named "discarded", which no one reads. CreateDump therefore never
// returns null, and every pointer it returns lives as long as the dump.
//
// One thread at a time uses a dump.
#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/random_token.h"
#include "base/trace_event/allocator_dump.h"

namespace base::trace_event {

struct MemoryDumpEdge {
  uint64_t source = 0;
  uint64_t target = 0;
  int32_t importance = 0;
  // Written as 1 on every edge made here.
  uint8_t flag = 1;
};

class ProcessMemoryDump {
 public:
  using DumpMap = std::map<std::string, std::unique_ptr<AllocatorDump>, std::less<>>;
  using EdgeMap = std::map<uint64_t, MemoryDumpEdge>;

  ProcessMemoryDump(const RandomToken& process_token, int32_t level_of_detail);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  ~ProcessMemoryDump();

  // The node of that name: a new one, the one already kept under the name,
  // or, at level 0 for a name outside the allowlist, the discard node.
  AllocatorDump* CreateDump(std::string_view name);
  // The node kept under the name, or null (never the discard node).
  AllocatorDump* GetDump(std::string_view name) const;

  // The node "global/<guid in %llx>" with that guid. One that exists already
  // loses its weak flag.
  AllocatorDump* CreateSharedGlobalDump(uint64_t guid);
  AllocatorDump* GetSharedGlobalDump(uint64_t guid) const;

  // Stores {source, target, importance} unless an edge from `source` exists.
  void AddOwnershipEdge(uint64_t source, uint64_t target, int32_t importance);

  // The guid CreateDump gives a node of that name in this dump.
  uint64_t GuidForName(std::string_view name) const;

  const RandomToken& process_token() const { return process_token_; }
  int32_t level_of_detail() const { return level_of_detail_; }
  const DumpMap& dumps() const { return dumps_; }
  const EdgeMap& ownership_edges() const { return ownership_edges_; }
  // Null until some name was discarded.
  const AllocatorDump* discard_dump() const { return discard_dump_.get(); }

 private:
  // Keeps `dump` under its name, or hands out what stands in its place.
  AllocatorDump* AddDump(std::unique_ptr<AllocatorDump> dump);
  AllocatorDump* DiscardDump();

  RandomToken process_token_;
  DumpMap dumps_;
  EdgeMap ownership_edges_;
  int32_t level_of_detail_;
  std::unique_ptr<AllocatorDump> discard_dump_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
