// One tracing instance: the slot a session occupies, its configuration and
// its packet buffer. Private to the tracing layer.
//
// `session_id` is 0 while the slot is free and a new number for each
// session that takes it; writers compare it to the number they last wrote
// for, so a writer of an earlier session starts afresh. `generation` is
// raised by each incremental-state clear. Both are atomics read without the
// lock; the configuration and the buffer are guarded by `lock`.
#ifndef BASE_TRACE_EVENT_TRACING_INTERNAL_TRACING_INSTANCE_H_
#define BASE_TRACE_EVENT_TRACING_INTERNAL_TRACING_INSTANCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base::tracing::internal {

struct TracingInstance {
  Lock lock;
  std::atomic<uint64_t> session_id{0};
  std::atomic<uint32_t> generation{0};
  std::vector<std::string> enabled_categories GUARDED_BY(lock);
  std::vector<std::string> packets GUARDED_BY(lock);
  size_t buffered_bytes GUARDED_BY(lock) = 0;
  size_t buffer_limit GUARDED_BY(lock) = 0;
  uint64_t dropped_packets GUARDED_BY(lock) = 0;
};

// Instance `index` (0 to 7); made on first use, never destroyed.
TracingInstance& GetTracingInstance(int index);

// Serialises session starts and stops.
Lock& GetSessionLock();

// Whether a category name (a group of comma-separated parts) is enabled by
// a configuration's list.
bool ConfigEnablesCategory(const std::vector<std::string>& enabled,
                           std::string_view name);

// Appends a finished packet to the instance when `session_id` still owns
// it and the buffer has room; false when the packet was dropped.
bool CommitPacket(TracingInstance& instance, uint64_t session_id,
                  std::string packet);

}  // namespace base::tracing::internal

#endif  // BASE_TRACE_EVENT_TRACING_INTERNAL_TRACING_INSTANCE_H_
