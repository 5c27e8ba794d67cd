/*
 * Holds the process-wide instances and session lock, matches category names against a
 * configuration, and stores finished packets under the instance's lock.
 */
#include "base/trace_event/tracing/internal/tracing_instance.h"

#include "base/trace_event/tracing/track_event_source.h"

namespace base::tracing::internal {

TracingInstance& GetTracingInstance(int index) {
  static TracingInstance* const instances = new TracingInstance[kMaxTracingInstances];
  return instances[index];
}

Lock& GetSessionLock() {
  static Lock* const lock = new Lock();
  return *lock;
}

namespace {

constexpr std::string_view kDisabledByDefaultPrefix = "disabled-by-default-";

bool ConfigEnablesPart(const std::vector<std::string>& enabled,
                       std::string_view part) {
  for (const std::string& entry : enabled) {
    if (entry == part) return true;
    // The wildcard skips prefixed parts; those need an entry of exactly their own name.
    if (entry == "*" && !part.starts_with(kDisabledByDefaultPrefix)) return true;
  }
  return false;
}

}  // namespace

bool ConfigEnablesCategory(const std::vector<std::string>& enabled,
                           std::string_view name) {
  while (true) {
    const size_t comma = name.find(',');
    if (ConfigEnablesPart(enabled, name.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    name.remove_prefix(comma + 1);
  }
}

bool CommitPacket(TracingInstance& instance, uint64_t session_id,
                  std::string packet) {
  AutoLock hold(instance.lock);
  // Checked under the lock that session start and stop also hold, so a packet begun for an ended
  // session cannot land in its successor's buffer.
  if (instance.session_id.load(std::memory_order_relaxed) != session_id) {
    return false;
  }
  // The subtraction cannot wrap, because buffered_bytes never exceeds the limit. With limit 100
  // and 90 buffered, 10 bytes fit and 11 are dropped.
  if (packet.size() > instance.buffer_limit - instance.buffered_bytes) {
    ++instance.dropped_packets;
    return false;
  }
  instance.buffered_bytes += packet.size();
  instance.packets.push_back(std::move(packet));
  return true;
}

}  // namespace base::tracing::internal
