// ProfilerMetadataItem: one named value of the process's profiler metadata
// (ProfilerMetadataRecorder), for the whole process or for the thread that
// sets it.
//
//   ProfilerMetadataItem active("ThreadController active",
//                               ProfilerMetadataScope::kCurrentThread);
//   active.Set(count);
//   ...
//   active.Remove();
//
// The name is identified by its histogram name hash. With thread scope each
// Set and Remove applies to the calling thread's item. Any thread may call.
#ifndef BASE_PROFILER_PROFILER_METADATA_ITEM_H_
#define BASE_PROFILER_PROFILER_METADATA_ITEM_H_

#include <cstdint>
#include <string_view>

namespace base {

enum class ProfilerMetadataScope : uint32_t {
  kProcess = 0,
  kCurrentThread = 1,
};

class ProfilerMetadataItem {
 public:
  ProfilerMetadataItem(std::string_view name, ProfilerMetadataScope scope);

  void Set(int64_t value) const;
  void Remove() const;

  uint64_t name_hash() const { return name_hash_; }
  ProfilerMetadataScope scope() const { return scope_; }

 private:
  uint64_t name_hash_;
  ProfilerMetadataScope scope_;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILER_METADATA_ITEM_H_
