// Interned data: strings and records that a tracing instance's packets
// refer to by small ids (iids) instead of repeating them.
//
// Each thread's writer of each tracing instance keeps its own indexes in
// its incremental state. An index maps a key to an iid; ids are given 1, 2,
// 3, ... in order of first use (the new id is the index's entry count plus
// one), and the entry is written into the interned data of the packet being
// written exactly when its key is first inserted. When the instance's
// incremental state is cleared the indexes are dropped: ids start again at
// 1 and entries are written again.
//
// Interned-data fields and their entries (field number: value):
//   4  source locations       1: iid  2: file name  3: function name
//                              (log locations: 1: iid  2: file  4: line)
//   20 log message bodies     1: iid  2: body
//   16 build ids              1: iid  2: the build id
//   17 mapping paths          1: iid  2: the path
//   19 mappings               1: iid  2: build id iid  7: path iid
//   28 unsymbolized locations 1: iid  2: mapping iid  3: pc - module base
//
// A location's key compares the name pointers, not the text: the same text
// at two addresses gets two ids. Everything here runs inside an event's
// argument callback, on the writing thread, without locks.
#ifndef BASE_TRACE_EVENT_INTERNED_DATA_H_
#define BASE_TRACE_EVENT_INTERNED_DATA_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/location.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/traced_proto.h"

namespace base {
class NativeModule;
}

namespace base::trace_event {

// Interned-data fields.
inline constexpr uint32_t kInternedSourceLocations = 4;
inline constexpr uint32_t kInternedBuildIds = 16;
inline constexpr uint32_t kInternedMappingPaths = 17;
inline constexpr uint32_t kInternedMappings = 19;
inline constexpr uint32_t kInternedLogMessageBodies = 20;
inline constexpr uint32_t kInternedUnsymbolizedSourceLocations = 28;

struct InternedLocationKey {
  const char* function_name = nullptr;
  const char* file_name = nullptr;
  int line = 0;

  friend bool operator==(const InternedLocationKey&, const InternedLocationKey&) = default;
};

struct InternedLocationKeyHash {
  size_t operator()(const InternedLocationKey& key) const {
    return static_cast<size_t>(HashUint64Pair(
        HashUint64Pair(reinterpret_cast<uintptr_t>(key.file_name),
                       reinterpret_cast<uintptr_t>(key.function_name)),
        static_cast<uint64_t>(static_cast<int64_t>(key.line))));
  }
};

// The source-location index: a hash map with a maximum load factor of 1.
class InternedLocationMap {
 public:
  InternedLocationMap();

  // The id stored for `key`, inserting `candidate_id` when there is none;
  // the bool says whether it was inserted.
  std::pair<uint64_t, bool> FindOrInsert(const InternedLocationKey& key,
                                         uint64_t candidate_id);
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<InternedLocationKey, uint64_t, InternedLocationKeyHash> map_;
};

// The relative position of a program counter in its module.
struct UnsymbolizedLocation {
  uint64_t mapping_iid = 0;
  uint64_t relative_pc = 0;
};

// Entry writers; `interned_data` is the packet's interned-data message.
void WriteInternedSourceLocation(TracedProto interned_data, uint64_t iid,
                                 const SourceLocation& location);
void WriteInternedLogSourceLocation(TracedProto interned_data, uint64_t iid,
                                    const char* file, int line);
void WriteInternedLogMessageBody(TracedProto interned_data, uint64_t iid,
                                 std::string_view text);
void WriteInternedBuildId(TracedProto interned_data, uint64_t iid,
                          std::string_view text);
void WriteInternedMappingPath(TracedProto interned_data, uint64_t iid,
                              std::string_view text);
// Interns the module's build id and path first (writing their entries when
// new), then writes the mapping {iid, build id iid, path iid}.
void WriteInternedMapping(EventContext& context, uint64_t iid,
                          const NativeModule& module);
void WriteInternedUnsymbolizedLocation(TracedProto interned_data, uint64_t iid,
                                       const UnsymbolizedLocation& location);

// Index lookups of the instance `context` writes for; a new key gets the
// next id and its entry.
uint64_t GetInternedSourceLocationId(EventContext& context,
                                     const SourceLocation& location);
uint64_t GetInternedLogSourceLocationId(EventContext& context, const char* file,
                                        int line);
uint64_t GetInternedLogMessageBodyId(EventContext& context, std::string_view text);
uint64_t GetInternedMappingId(EventContext& context, const NativeModule* module);
uint64_t GetInternedBuildId(EventContext& context, std::string_view text);
uint64_t GetInternedMappingPath(EventContext& context, std::string_view text);

// The iid of a code address, described by its module (the instance's module
// cache finds it); empty when no loaded module holds the address.
std::optional<uint64_t> InternUnsymbolizedLocation(EventContext& context,
                                                   uintptr_t program_counter);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_INTERNED_DATA_H_
