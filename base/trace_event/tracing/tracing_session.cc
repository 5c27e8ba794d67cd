/*
 * Runs a session's life on one tracing instance. Start claims the first free instance, fills in
 * its configuration and then switches on the category and instance bits; Stop switches them off,
 * frees the instance and moves the packets into the session object. Reads therefore go to the
 * instance, under its lock, while running and to the session's own copy afterwards.
 */
#include "base/trace_event/tracing/tracing_session.h"

#include <atomic>

#include "base/trace_event/tracing/internal/thread_tracing_state.h"
#include "base/trace_event/tracing/internal/tracing_instance.h"
#include "base/trace_event/tracing/proto_writer.h"
#include "base/trace_event/tracing/track_event_category.h"
#include "base/trace_event/tracing/track_event_source.h"

namespace base::tracing {

namespace {

// Trace: the packets, field 1 each.
constexpr uint32_t kTracePacket = 1;

std::atomic<uint64_t> g_last_session_id{0};

// Each category has a state byte with one bit per instance, so instance 3 uses 0x08. The atomic OR
// leaves the bits of other sessions alone.
void SetCategoryBits(int index, const std::vector<std::string>& enabled) {
  const CategoryRegistry& registry = GetCategoryRegistry();
  const uint8_t bit = static_cast<uint8_t>(1u << index);
  for (size_t k = 0; k < registry.count; ++k) {
    if (internal::ConfigEnablesCategory(enabled, registry.categories[k].name)) {
      registry.state[k].fetch_or(bit, std::memory_order_relaxed);
    }
  }
}

void ClearCategoryBits(int index) {
  const CategoryRegistry& registry = GetCategoryRegistry();
  const uint8_t keep = static_cast<uint8_t>(~(1u << index));
  for (size_t k = 0; k < registry.count; ++k) {
    registry.state[k].fetch_and(keep, std::memory_order_relaxed);
  }
}

}  // namespace

std::unique_ptr<TracingSession> TracingSession::Start(const TraceConfig& config) {
  // Held throughout, so two concurrent starts cannot claim the same free instance.
  AutoLock session_hold(internal::GetSessionLock());
  for (int i = 0; i < kMaxTracingInstances; ++i) {
    internal::TracingInstance& instance = internal::GetTracingInstance(i);
    if (instance.session_id.load(std::memory_order_acquire) != 0) continue;
    {
      AutoLock hold(instance.lock);
      instance.enabled_categories = config.enabled_categories;
      instance.packets.clear();
      instance.buffered_bytes = 0;
      instance.buffer_limit = config.buffer_size_bytes;
      instance.dropped_packets = 0;
      // Adding 1 keeps 0 for a free slot. The new id is stored under the instance lock with the
      // buffer already reset, so CommitPacket cannot pair it with the old contents.
      instance.session_id.store(
          g_last_session_id.fetch_add(1, std::memory_order_relaxed) + 1,
          std::memory_order_release);
    }
    SetCategoryBits(i, config.enabled_categories);
    // Set last, with release order: a thread that reads this bit with acquire also sees the setup
    // done before it.
    GetTrackEventSourceState().valid_instances.fetch_or(
        static_cast<uint8_t>(1u << i), std::memory_order_release);
    return std::unique_ptr<TracingSession>(new TracingSession(i));
  }
  // Every instance is taken; the caller gets null.
  return nullptr;
}

TracingSession::~TracingSession() {
  if (running_) Stop();
}

void TracingSession::Stop() {
  // A repeated stop must not run on: it would replace the saved packets and could shut down a
  // later session in the same instance.
  if (!running_) return;
  running_ = false;
  AutoLock session_hold(internal::GetSessionLock());
  GetTrackEventSourceState().valid_instances.fetch_and(
      static_cast<uint8_t>(~(1u << instance_index_)), std::memory_order_release);
  ClearCategoryBits(instance_index_);
  internal::TracingInstance& instance = internal::GetTracingInstance(instance_index_);
  AutoLock hold(instance.lock);
  // From here CommitPacket refuses packets still being written for this session, since their id no
  // longer matches.
  instance.session_id.store(0, std::memory_order_release);
  stopped_packets_ = std::move(instance.packets);
  instance.packets.clear();
  instance.enabled_categories.clear();
  instance.buffered_bytes = 0;
  stopped_dropped_ = instance.dropped_packets;
  // The stopping thread's own writer for the instance lets go of its
  // incremental state now; other threads' writers do at their next packet
  // or when they end.
  internal::ThreadTracingState* thread = internal::FindThreadTracingState();
  // Skipped inside a trace event, when this thread's writer state may be in use.
  if (thread && !thread->in_trace_event) {
    thread->writers[instance_index_] = internal::TraceWriterState();
  }
}

void TracingSession::ClearIncrementalState() {
  if (!running_) return;
  // Only raises a number, because writer state belongs to its own thread and has no lock.
  internal::GetTracingInstance(instance_index_)
      .generation.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> TracingSession::ReadPackets() const {
  // Once stopped, the instance may already hold another session's packets.
  if (!running_) return stopped_packets_;
  internal::TracingInstance& instance = internal::GetTracingInstance(instance_index_);
  AutoLock hold(instance.lock);
  return instance.packets;
}

std::string TracingSession::ReadTrace() const {
  ProtoWriter trace;
  for (const std::string& packet : ReadPackets()) {
    // Each packet becomes tag 0x0A, its length, then its bytes.
    trace.AppendMessageBytes(kTracePacket, packet);
  }
  return trace.Take();
}

uint64_t TracingSession::dropped_packets() const {
  if (!running_) return stopped_dropped_;
  internal::TracingInstance& instance = internal::GetTracingInstance(instance_index_);
  AutoLock hold(instance.lock);
  return instance.dropped_packets;
}

}  // namespace base::tracing
