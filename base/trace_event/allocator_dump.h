// AllocatorDump: one named node of a memory dump, with scalar attributes.
//
//   AllocatorDump* node = dump->CreateDump("vyro/messages");
//   node->AddScalar("object_count", "objects", count);
//
// A node has a name, a 64-bit guid that identifies it across the dumps of
// every process, the level of detail of the dump that made it, flags (bit 0:
// weak, a node that only exists when some other node also names it) and its
// entries in the order added. Nodes are owned by their ProcessMemoryDump and
// used by one thread at a time.
#ifndef BASE_TRACE_EVENT_ALLOCATOR_DUMP_H_
#define BASE_TRACE_EVENT_ALLOCATOR_DUMP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::trace_event {

// One attribute of a node. Only unsigned 64-bit scalars are written here.
struct AllocatorDumpEntry {
  enum Type : int32_t {
    kUint64 = 0,
  };

  std::string name;
  std::string units;
  Type type = kUint64;
  uint64_t value = 0;
  std::string string_value;
};

class AllocatorDump {
 public:
  static constexpr int32_t kWeak = 1;

  AllocatorDump(std::string_view name, uint64_t guid, int32_t level_of_detail);
  AllocatorDump(const AllocatorDump&) = delete;
  AllocatorDump& operator=(const AllocatorDump&) = delete;
  ~AllocatorDump();

  // Appends a scalar entry; both texts are copied.
  void AddScalar(std::string_view name, std::string_view units, uint64_t value);

  const std::string& name() const { return name_; }
  uint64_t guid() const { return guid_; }
  int32_t level_of_detail() const { return level_of_detail_; }
  int32_t flags() const { return flags_; }
  void set_flags(int32_t flags) { flags_ = flags; }
  const std::vector<AllocatorDumpEntry>& entries() const { return entries_; }

 private:
  std::string name_;
  uint64_t guid_;
  int32_t level_of_detail_;
  int32_t flags_ = 0;
  std::vector<AllocatorDumpEntry> entries_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_ALLOCATOR_DUMP_H_
