/*
 * Binds a name and a scope to the process-wide recorder, so that Set and Remove address the same
 * item without a key.
 */
#include "base/profiler/profiler_metadata_item.h"

#include <windows.h>

#include <optional>

#include "base/metrics/histogram_name_hash.h"
#include "base/profiler/profiler_metadata_recorder.h"

namespace base {

namespace {

std::optional<uint32_t> ThreadIdFor(ProfilerMetadataScope scope) {
  // Read at each call rather than at construction, so a thread-scoped item can only be removed
  // from the thread that set it.
  if (scope == ProfilerMetadataScope::kCurrentThread) return ::GetCurrentThreadId();
  return std::nullopt;
}

}  // namespace

ProfilerMetadataItem::ProfilerMetadataItem(std::string_view name,
                                           ProfilerMetadataScope scope)
    : name_hash_(HashHistogramName(name)), scope_(scope) {}

void ProfilerMetadataItem::Set(int64_t value) const {
  ProfilerMetadataRecorder::Get().Set(name_hash_, std::nullopt, ThreadIdFor(scope_), value);
}

void ProfilerMetadataItem::Remove() const {
  ProfilerMetadataRecorder::Get().Remove(name_hash_, std::nullopt, ThreadIdFor(scope_));
}

}  // namespace base
