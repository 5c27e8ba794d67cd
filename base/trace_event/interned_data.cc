/*
 * Turns strings, source locations, modules and code addresses into small ids and writes an entry
 * the first time each is seen. A lookup fetches its index from the incremental state, returns the
 * stored id on a hit, and on a miss records the next id and appends the entry to the current
 * packet. The kinds build on each other: an unsymbolized location refers to a mapping, which
 * refers to a build id and a path, and whatever is referred to is interned first.
 */
#include "base/trace_event/interned_data.h"

#include <map>
#include <memory>
#include <string>

#include "base/profiler/module_cache.h"
#include "base/trace_event/tracing/incremental_state.h"

namespace base::trace_event {

namespace {

// Fields of the interned entries.
constexpr uint32_t kEntryIid = 1;
// Field numbers are local to one kind of entry, so 2 is a file name here but a build id iid or a
// mapping iid further down.
constexpr uint32_t kSourceLocationFileName = 2;
constexpr uint32_t kSourceLocationFunctionName = 3;
constexpr uint32_t kSourceLocationLineNumber = 4;
constexpr uint32_t kInternedStringText = 2;
constexpr uint32_t kMappingBuildId = 2;
constexpr uint32_t kMappingPathIid = 7;
constexpr uint32_t kUnsymbolizedMappingIid = 2;
constexpr uint32_t kUnsymbolizedRelativePc = 3;

// The library's indexes in one instance's incremental state.
struct InternedIndexes : tracing::IncrementalState::UserData {
  // Shared by event and log locations: both are written to the same interned-data field, so they
  // must draw ids from one sequence.
  InternedLocationMap source_locations;
  std::unordered_map<std::string, uint64_t> log_message_bodies;
  std::unordered_map<std::string, uint64_t> build_ids;
  std::unordered_map<std::string, uint64_t> mapping_paths;
  // Keyed by the module object's address, so two modules with equal build ids still get separate
  // mappings.
  std::map<const NativeModule*, uint64_t> mappings;
  std::unordered_map<uintptr_t, uint64_t> unsymbolized_locations;
};

// Holds the instance's module cache; destroying it destroys the cache and
// releases the modules' load references.
struct ModuleCacheHolder : tracing::IncrementalState::UserData {
  std::unique_ptr<ModuleCache> cache = std::make_unique<ModuleCache>();
};

// The keys the records are stored under.
constexpr char kIndexesKey = 'i';
// Records are looked up by the address of these constants, so the two must stay distinct objects;
// the letters are not read here.
constexpr char kModuleCacheKey = 'm';

// Fetched again on each lookup instead of being kept, since clearing the incremental state drops
// the record and the next call starts an empty one.
InternedIndexes& Indexes(EventContext& context) {
  return *context.layer_context().incremental_state().GetOrCreate<InternedIndexes>(
      &kIndexesKey);
}

ModuleCache& InstanceModuleCache(EventContext& context) {
  return *context.layer_context()
              .incremental_state()
              .GetOrCreate<ModuleCacheHolder>(&kModuleCacheKey)
              ->cache;
}

void WriteInternedString(TracedProto interned_data, uint32_t field, uint64_t iid,
                         std::string_view text) {
  interned_data.AppendNested(field, [&](TracedProto entry) {
    entry.AppendVarInt(kEntryIid, iid);
    entry.AppendString(kInternedStringText, text);
  });
}

// The id of `text` in a string index; `write` writes the entry of a new one.
template <typename Write>
uint64_t InternString(std::unordered_map<std::string, uint64_t>& index,
                      std::string_view text, Write&& write) {
  auto found = index.find(std::string(text));
  if (found != index.end()) return found->second;
  // Taken before the insertion, which would raise the count: with two entries stored, the new text
  // gets 3. Entries are not erased one by one, so ids don't repeat within an index.
  const uint64_t iid = index.size() + 1;
  index.emplace(std::string(text), iid);
  write(iid);
  return iid;
}

}  // namespace

InternedLocationMap::InternedLocationMap() { map_.max_load_factor(1.0f); }

std::pair<uint64_t, bool> InternedLocationMap::FindOrInsert(
    const InternedLocationKey& key, uint64_t candidate_id) {
  // When the key exists, emplace leaves the entry alone and points at it, so the older id is
  // returned and the candidate is dropped.
  auto [position, inserted] = map_.emplace(key, candidate_id);
  return {position->second, inserted};
}

void WriteInternedSourceLocation(TracedProto interned_data, uint64_t iid,
                                 const SourceLocation& location) {
  interned_data.AppendNested(kInternedSourceLocations, [&](TracedProto entry) {
    entry.AppendVarInt(kEntryIid, iid);
    // A null name leaves its field out of the entry.
    if (location.file_name()) entry.AppendString(kSourceLocationFileName, location.file_name());
    if (location.function_name()) {
      entry.AppendString(kSourceLocationFunctionName, location.function_name());
    }
  });
}

void WriteInternedLogSourceLocation(TracedProto interned_data, uint64_t iid,
                                    const char* file, int line) {
  interned_data.AppendNested(kInternedSourceLocations, [&](TracedProto entry) {
    entry.AppendVarInt(kEntryIid, iid);
    if (file) entry.AppendString(kSourceLocationFileName, file);
    entry.AppendSignedVarInt(kSourceLocationLineNumber, line);
  });
}

void WriteInternedLogMessageBody(TracedProto interned_data, uint64_t iid,
                                 std::string_view text) {
  WriteInternedString(interned_data, kInternedLogMessageBodies, iid, text);
}

void WriteInternedBuildId(TracedProto interned_data, uint64_t iid,
                          std::string_view text) {
  WriteInternedString(interned_data, kInternedBuildIds, iid, text);
}

void WriteInternedMappingPath(TracedProto interned_data, uint64_t iid,
                              std::string_view text) {
  WriteInternedString(interned_data, kInternedMappingPaths, iid, text);
}

void WriteInternedMapping(EventContext& context, uint64_t iid,
                          const NativeModule& module) {
  // Both strings are interned before the mapping's entry is opened, because each call may append
  // an entry of its own to the same interned data. Readers that go in order then meet the strings
  // before the mapping that refers to them.
  const uint64_t build_id_iid = GetInternedBuildId(context, module.GetBuildId());
  // A basename that is not plain ASCII becomes the empty string, which gets an id and an entry
  // like any other text.
  const uint64_t path_iid =
      GetInternedMappingPath(context, module.GetDebugBasename().AsciiOrEmpty());
  context.interned_data().AppendNested(kInternedMappings, [&](TracedProto entry) {
    entry.AppendVarInt(kEntryIid, iid);
    entry.AppendVarInt(kMappingBuildId, build_id_iid);
    entry.AppendVarInt(kMappingPathIid, path_iid);
  });
}

void WriteInternedUnsymbolizedLocation(TracedProto interned_data, uint64_t iid,
                                       const UnsymbolizedLocation& location) {
  interned_data.AppendNested(kInternedUnsymbolizedSourceLocations,
                             [&](TracedProto entry) {
                               entry.AppendVarInt(kEntryIid, iid);
                               entry.AppendVarInt(kUnsymbolizedMappingIid,
                                                  location.mapping_iid);
                               entry.AppendVarInt(kUnsymbolizedRelativePc,
                                                  location.relative_pc);
                             });
}

uint64_t GetInternedSourceLocationId(EventContext& context,
                                     const SourceLocation& location) {
  InternedLocationMap& index = Indexes(context).source_locations;
  const InternedLocationKey key{location.function_name(), location.file_name(),
                                location.line_number()};
  // The candidate is computed from the size before insertion. On a hit it is discarded without
  // being used up, so ids stay consecutive.
  auto [iid, inserted] = index.FindOrInsert(key, index.size() + 1);
  if (inserted) WriteInternedSourceLocation(context.interned_data(), iid, location);
  return iid;
}

uint64_t GetInternedLogSourceLocationId(EventContext& context, const char* file,
                                        int line) {
  InternedLocationMap& index = Indexes(context).source_locations;
  // The null function name keeps a log location apart from an event location that has the same
  // file and line but names its function.
  const InternedLocationKey key{nullptr, file, line};
  auto [iid, inserted] = index.FindOrInsert(key, index.size() + 1);
  if (inserted) WriteInternedLogSourceLocation(context.interned_data(), iid, file, line);
  return iid;
}

uint64_t GetInternedLogMessageBodyId(EventContext& context, std::string_view text) {
  // The callback runs only for a new text, so a repeated one returns its id without touching the
  // packet's interned data.
  return InternString(Indexes(context).log_message_bodies, text, [&](uint64_t iid) {
    WriteInternedLogMessageBody(context.interned_data(), iid, text);
  });
}

uint64_t GetInternedBuildId(EventContext& context, std::string_view text) {
  return InternString(Indexes(context).build_ids, text, [&](uint64_t iid) {
    WriteInternedBuildId(context.interned_data(), iid, text);
  });
}

uint64_t GetInternedMappingPath(EventContext& context, std::string_view text) {
  return InternString(Indexes(context).mapping_paths, text, [&](uint64_t iid) {
    WriteInternedMappingPath(context.interned_data(), iid, text);
  });
}

uint64_t GetInternedMappingId(EventContext& context, const NativeModule* module) {
  std::map<const NativeModule*, uint64_t>& index = Indexes(context).mappings;
  auto found = index.find(module);
  if (found != index.end()) return found->second;
  const uint64_t iid = index.size() + 1;
  // Recorded before the entry is written; the writer adds only to the two string indexes, so this
  // id stays right.
  index.emplace(module, iid);
  WriteInternedMapping(context, iid, *module);
  return iid;
}

std::optional<uint64_t> InternUnsymbolizedLocation(EventContext& context,
                                                   uintptr_t program_counter) {
  // The module is looked up on each call, even for an address that already has an id.
  const NativeModule* module =
      InstanceModuleCache(context).GetModuleForAddress(program_counter);
  // Returning before the index is touched means an address without a module uses up no id and
  // writes nothing.
  if (!module) return std::nullopt;
  std::unordered_map<uintptr_t, uint64_t>& index = Indexes(context).unsymbolized_locations;
  auto found = index.find(program_counter);
  if (found != index.end()) return found->second;
  const uint64_t iid = index.size() + 1;
  index.emplace(program_counter, iid);
  // Must precede the location's own entry, which needs this id. For the first address in a new
  // module it can add a build id, a path and a mapping, so one call may write four entries.
  const uint64_t mapping_iid = GetInternedMappingId(context, module);
  // The offset from the module's base doesn't depend on where the module was loaded: base 0x10000
  // and address 0x10234 give 0x234.
  WriteInternedUnsymbolizedLocation(
      context.interned_data(), iid,
      {mapping_iid, program_counter - module->GetBaseAddress()});
  return iid;
}

}  // namespace base::trace_event
