/*
 * Turns one trace event into one packet for each instance that should receive it. WriteTrackEvent
 * narrows the caller's mask to active instances that record the category, then uses the calling
 * thread's own writer for each; the writer is first brought up to date with the instance's
 * session, then the packet is built in local buffers and committed in one step. A writer's
 * incremental state survives from packet to packet until the session changes, a clear is seen or a
 * commit fails.
 */
#include "base/trace_event/tracing/track_event_source.h"

#include <windows.h>

#include <string>

#include "base/rand_util.h"
#include "base/trace_event/tracing/internal/thread_tracing_state.h"
#include "base/trace_event/tracing/internal/tracing_instance.h"

namespace base::tracing {

namespace {

// TracePacket fields.
constexpr uint32_t kPacketTimestamp = 8;
constexpr uint32_t kPacketSequenceId = 10;
constexpr uint32_t kPacketTrackEvent = 11;
constexpr uint32_t kPacketInternedData = 12;
constexpr uint32_t kPacketSequenceFlags = 13;
constexpr uint32_t kPacketTimestampClockId = 58;

// Sequence flags.
constexpr uint64_t kIncrementalStateCleared = 1;
constexpr uint64_t kNeedsIncrementalState = 2;

// TrackEvent fields.
constexpr uint32_t kEventType = 9;
constexpr uint32_t kEventCategories = 22;
constexpr uint32_t kEventName = 23;

// Initialized at compile time, so a trace site that runs during static initialization already
// reads a valid empty mask.
constinit TrackEventSourceState g_source_state;

void WriteCategoryParts(ProtoWriter& event, const CategoryRef& category) {
  if (!category.is_dynamic()) {
    const CategoryRegistry& registry = GetCategoryRegistry();
    const TrackEventCategory& record = registry.categories[category.index];
    for (int k = 0; k < record.part_count; ++k) {
      event.AppendString(kEventCategories, CategoryPart(record, k));
    }
    return;
  }
  // Splits the name at run time: "other,test" gives two fields. At the last part the search
  // returns npos, for which substr takes the rest.
  std::string_view name = category.name;
  while (true) {
    const size_t comma = name.find(',');
    event.AppendString(kEventCategories, name.substr(0, comma));
    if (comma == std::string_view::npos) return;
    name.remove_prefix(comma + 1);
  }
}

// Brings the writer up to date with its instance: a new session or a clear
// since its last packet gives it fresh incremental state.
void RefreshWriter(internal::TraceWriterState& writer,
                   internal::TracingInstance& instance, uint64_t session_id) {
  // Read once and stored below as read, so a clear that arrives after this load still differs at
  // the next packet and is not missed.
  const uint32_t generation = instance.generation.load(std::memory_order_acquire);
  if (writer.session_id == session_id && writer.generation == generation &&
      writer.incremental_state) {
    return;
  }
  // Only a change of session draws a new sequence id; after a clear or a lost packet the writer
  // goes on under its old one.
  if (writer.session_id != session_id) {
    writer.session_id = session_id;
    writer.sequence_id = internal::NewSequenceId();
  }
  writer.generation = generation;
  writer.incremental_state = std::make_unique<IncrementalState>();
  writer.incremental_state_cleared = true;
}

bool WriteOneInstance(internal::TraceWriterState& writer, int index,
                      const CategoryRef& category, const char* name,
                      TrackEventType type, TraceTimestamp timestamp,
                      EventFiller fill, void* fill_argument) {
  internal::TracingInstance& instance = internal::GetTracingInstance(index);
  // This id stands for the session throughout the function, even if the slot changes hands while
  // the callback runs.
  const uint64_t session_id = instance.session_id.load(std::memory_order_acquire);
  if (session_id == 0) return false;
  // A session that took the instance after the caller's check must have the
  // category on as well.
  if (!(CategoryInstances(category) & (1u << index))) return false;
  RefreshWriter(writer, instance, session_id);

  // Interned data needs its own buffer because the callback may add to it while the track event is
  // still open in the packet; it is appended once that event is closed.
  ProtoWriter packet;
  ProtoWriter interned;
  packet.AppendVarInt(kPacketTimestamp, static_cast<uint64_t>(timestamp.value));
  packet.AppendVarInt(kPacketTimestampClockId, timestamp.clock_id);
  packet.AppendVarInt(kPacketSequenceId, writer.sequence_id);
  packet.AppendVarInt(kPacketSequenceFlags, writer.incremental_state_cleared
                                                ? kIncrementalStateCleared
                                                : kNeedsIncrementalState);
  const size_t event_token = packet.BeginNested(kPacketTrackEvent);
  if (type != TrackEventType::kSliceEnd) WriteCategoryParts(packet, category);
  if (name) packet.AppendString(kEventName, name);
  if (type != TrackEventType::kUnspecified) {
    packet.AppendVarInt(kEventType, static_cast<uint64_t>(type));
  }
  if (fill) {
    EventContext context(&packet, &interned, writer.incremental_state.get(), index);
    fill(context, fill_argument);
  }
  packet.EndNested(event_token);
  if (!interned.empty()) packet.AppendMessageBytes(kPacketInternedData, interned.data());

  // Passing the id read at the start keeps a packet from landing in a later session on the same
  // slot.
  if (internal::CommitPacket(instance, session_id, packet.Take())) {
    // Lowered only after a successful commit, so the first packet that gets into the buffer is the
    // one that announces the fresh state.
    writer.incremental_state_cleared = false;
    return true;
  }
  // The packet is lost, and with it any interned entries it carried: the
  // next packet starts the sequence's incremental state again.
  writer.incremental_state.reset();
  return false;
}

}  // namespace

TrackEventSourceState& GetTrackEventSourceState() { return g_source_state; }

uint8_t WriteTrackEvent(uint8_t instance_mask, const CategoryRef& category,
                        const char* name, TrackEventType type,
                        TraceTimestamp timestamp, EventFiller fill,
                        void* fill_argument) {
  // The thread-local lookups below reset the thread's last error; the code
  // around a trace site may still be about to read it.
  const DWORD last_error = ::GetLastError();
  internal::ThreadTracingState* thread = internal::GetThreadTracingState();
  uint8_t written = 0;
  if (thread && !thread->in_trace_event) {
    // An instance must be in all three masks: with 0x06 requested, 0x03 recording and 0xFF active,
    // only bit 1 remains, giving 0x02.
    const uint8_t mask = instance_mask & CategoryInstances(category) &
                         g_source_state.valid_instances.load(std::memory_order_acquire);
    if (mask) {
      // Stays raised across all instances, so events emitted by a fill callback write nothing, not
      // even to instances still to come in the loop.
      thread->in_trace_event = true;
      for (int i = 0; i < kMaxTracingInstances; ++i) {
        if (mask & (1u << i)) {
          if (WriteOneInstance(thread->writers[i], i, category, name, type,
                               timestamp, fill, fill_argument)) {
            written |= static_cast<uint8_t>(1u << i);
          }
        }
      }
      thread->in_trace_event = false;
    }
  }
  ::SetLastError(last_error);
  return written;
}

uint64_t ProcessUuid() {
  // A function-local static is initialized once even when threads race on the first call, so all
  // callers get the same value.
  static const uint64_t uuid = RandomUint64();
  return uuid;
}

}  // namespace base::tracing
