// The track-event data source: which tracing instances are active, and the
// writing of one track event into each instance that records it.
//
// Up to 8 tracing instances exist at once (one per session, slot 0 to 7).
// `valid_instances` has bit i set while instance i is active; together with
// the category state bytes (track_event_category.h) it decides where an
// event goes.
//
// WriteTrackEvent writes one packet per chosen instance, on the calling
// thread's writer for that instance. A packet carries the event's timestamp
// and clock, the writer's sequence id and sequence flags, the track event
// {categories, name, type, and what the fill callback adds} and, when the
// callback interned anything, the packet's interned data. The callback runs
// once per instance, with that instance's incremental state; it may write
// any further track-event fields through EventContext::event().
//
// Each thread has a re-entrancy flag: an event written while the thread is
// inside WriteTrackEvent (from a fill callback, or from code it calls)
// writes nothing. The thread's tracing state is made on its first event.
// Any thread may call; nothing here blocks except the short lock that
// appends a finished packet to its instance's buffer.
#ifndef BASE_TRACE_EVENT_TRACING_TRACK_EVENT_SOURCE_H_
#define BASE_TRACE_EVENT_TRACING_TRACK_EVENT_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "base/trace_event/tracing/incremental_state.h"
#include "base/trace_event/tracing/proto_writer.h"
#include "base/trace_event/tracing/track_event_category.h"

namespace base::tracing {

inline constexpr int kMaxTracingInstances = 8;

// The clock of timestamps that name no other clock: the monotonic clock.
inline constexpr uint32_t kDefaultClockId = 3;

struct TraceTimestamp {
  uint32_t clock_id = kDefaultClockId;
  int64_t value = 0;  // nanoseconds

  friend bool operator==(const TraceTimestamp&, const TraceTimestamp&) = default;
};

enum class TrackEventType : uint32_t {
  kUnspecified = 0,
  kSliceBegin = 1,
  kSliceEnd = 2,
  kInstant = 3,
  kCounter = 4,
};

struct TrackEventSourceState {
  std::atomic<uint8_t> valid_instances{0};
};

TrackEventSourceState& GetTrackEventSourceState();

// What a fill callback writes with.
class EventContext {
 public:
  EventContext(ProtoWriter* event, ProtoWriter* interned_data,
               IncrementalState* incremental_state, int instance_index)
      : event_(event),
        interned_data_(interned_data),
        incremental_state_(incremental_state),
        instance_index_(instance_index) {}
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  // The open track-event message.
  ProtoWriter& event() { return *event_; }
  // The packet's interned-data message (written after the event).
  ProtoWriter& interned_data() { return *interned_data_; }
  IncrementalState& incremental_state() { return *incremental_state_; }
  int instance_index() const { return instance_index_; }

 private:
  ProtoWriter* event_;
  ProtoWriter* interned_data_;
  IncrementalState* incremental_state_;
  int instance_index_;
};

using EventFiller = void (*)(EventContext& context, void* argument);

// Writes the event into every active instance whose bit is set in
// `instance_mask` and that records `category`. `name` may be null (a slice
// end carries none). Returns the instances that received it.
uint8_t WriteTrackEvent(uint8_t instance_mask, const CategoryRef& category,
                     const char* name, TrackEventType type,
                     TraceTimestamp timestamp, EventFiller fill,
                     void* fill_argument);

template <typename Fill>
uint8_t WriteTrackEvent(uint8_t instance_mask, const CategoryRef& category,
                        const char* name, TrackEventType type,
                        TraceTimestamp timestamp, Fill&& fill) {
  return WriteTrackEvent(
      instance_mask, category, name, type, timestamp,
      [](EventContext& context, void* argument) {
        (*static_cast<std::remove_reference_t<Fill>*>(argument))(context);
      },
      const_cast<void*>(static_cast<const void*>(&fill)));
}

// A per-process identifier, random and drawn once, that trace ids of this
// process are combined with so that ids of two processes do not meet.
uint64_t ProcessUuid();

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_TRACK_EVENT_SOURCE_H_
